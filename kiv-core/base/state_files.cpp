// Replacing a state file: what every OS shares. Writing the temporary file
// and renaming it, and reading a file, are per OS (state_files_linux.cpp,
// state_files_windows.cpp).
#include "base/state_files.hpp"

#include "base/state_dirs.hpp"
#include "base/state_os.hpp"

namespace kiv {
namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Status write_json_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path name = path.filename();
  if (path.empty() || name.empty() || name == "." || name == "..") return make_error("bad path");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto ec = create_private_dirs(parent)) return wrap(os_error(ec), "create {}", parent.string());
  }
  return write_and_replace(temp_path_for(path), path, bytes);
}

}  // namespace kiv
