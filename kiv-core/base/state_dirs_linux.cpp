// Linux: new state directories are made with mode 0700.
#include <sys/stat.h>

#include <cerrno>

#include "base/state_dirs.hpp"

namespace kiv {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_dirs(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  // Another process may have made it meanwhile; anything else in the way is an error.
  if (error == EEXIST) {
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {error, std::generic_category()};
}

}  // namespace kiv
