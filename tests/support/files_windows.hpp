#pragma once
// What the Windows tests of files and folders share: whether they run under
// Wine (which cannot show everything Windows does), and a DACL as loose as a
// file copied in from elsewhere might have.

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace kiv::test {

inline bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Gives everyone full access to `p`, and no one else an entry.
inline void open_to_everyone(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  std::wstring name = p.wstring();
  EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                    nullptr),
            DWORD(ERROR_SUCCESS))
      << p.string();
  ::LocalFree(sd);
}

}  // namespace kiv::test
