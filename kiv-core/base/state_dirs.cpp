#include "base/state_dirs.hpp"

#include <fstream>
#include <sstream>

#include "base/platform.hpp"
#include "base/state_os.hpp"
#include "base/utf8.hpp"

namespace kiv {

Result<StateDirs> resolve_state_dirs() {
  // The override is taken as given: on Linux even when it is not UTF-8.
  if (auto dir = platform::env_path("KIV_CONFIG_DIR"); dir && !dir->empty()) return StateDirs{*dir, *dir};
  auto dirs = platform::user_state_dirs("kiv");
  if (!dirs) return make_error("cannot determine config directory");
  return StateDirs{dirs->config_dir, dirs->data_dir};
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_dirs(parent)) return failed;
  }
  const std::error_code made = make_private_dir(dir);
  if (!made) return {};
  // Another process may have made it meanwhile; anything else in the way is an error.
  if (made == std::errc::file_exists) {
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return made;
}

std::string device_name() {
  // COMPUTERNAME first, then HOSTNAME; an empty value does not fall through.
  auto name = platform::env_utf8("COMPUTERNAME");
  if (!name) name = platform::env_utf8("HOSTNAME");
  if (name && !name->empty()) return *name;
  std::ifstream in("/etc/hostname", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (utf8::valid(s)) {
      auto trimmed = utf8::trim(s);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "kiv-device";
}

}  // namespace kiv
