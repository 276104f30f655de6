// Linux: new state directories are made with mode 0700.
#include <sys/stat.h>

#include <cerrno>

#include "base/state_os.hpp"

namespace kiv {

std::error_code make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace kiv
