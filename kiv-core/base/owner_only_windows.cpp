// Owner-only DACLs from the current user's SID.
#include "base/owner_only_windows.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text_windows.hpp"

namespace kiv::windows {

namespace {

struct OwnerOnly {
  std::vector<std::uint8_t> user;  // the SID
  std::vector<std::uint8_t> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

std::error_code build(OwnerOnly& out, bool for_folder) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error_code();
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> info(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, info.data(), size, &size)) return last_error_code();
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const DWORD sid_size = ::GetLengthSid(sid);
  out.user.assign(static_cast<std::uint8_t*>(sid), static_cast<std::uint8_t*>(sid) + sid_size);

  out.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid_size);
  auto* acl = reinterpret_cast<ACL*>(out.acl.data());
  const DWORD inherit = for_folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::InitializeAcl(acl, static_cast<DWORD>(out.acl.size()), ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, out.user.data()))
    return last_error_code();
  if (!::InitializeSecurityDescriptor(&out.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&out.descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&out.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return last_error_code();
  out.attributes = {sizeof(SECURITY_ATTRIBUTES), &out.descriptor, FALSE};
  return {};
}

const OwnerOnly* owner_only(bool for_folder, std::error_code& ec) {
  struct Built {
    std::once_flag once;
    OwnerOnly value;
    std::error_code error;
  };
  static Built folder, file;
  Built& b = for_folder ? folder : file;
  std::call_once(b.once, [&] { b.error = build(b.value, for_folder); });
  ec = b.error;
  return ec ? nullptr : &b.value;
}

}  // namespace

const SECURITY_ATTRIBUTES* owner_only_attributes(bool for_folder, std::error_code& ec) {
  const OwnerOnly* o = owner_only(for_folder, ec);
  return o ? &o->attributes : nullptr;
}

}  // namespace kiv::windows
