// Windows: new state directories get an owner-only DACL, which what is made
// inside them (the browser profile's files) inherits.
#include <windows.h>

#include "base/owner_only_windows.hpp"
#include "base/state_os.hpp"
#include "base/text_windows.hpp"

namespace kiv {

std::error_code make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const SECURITY_ATTRIBUTES* owner_only = windows::owner_only_attributes(true, ec);
  if (!owner_only) return ec;
  if (::CreateDirectoryW(dir.c_str(), const_cast<SECURITY_ATTRIBUTES*>(owner_only))) return {};
  return windows::last_error_code();
}

}  // namespace kiv
