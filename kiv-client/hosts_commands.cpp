// The state directory and the `hosts` and `unpair` commands.
#include <cstdlib>
#include <iostream>

#include "commands.hpp"
#include "hosts.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"

namespace kiv::client {

Result<std::filesystem::path> resolve_client_dir() {
  // A path is bytes here: the override is taken as given.
  if (const char* dir = std::getenv("KIV_CLIENT_DIR"); dir && *dir) return std::filesystem::path(dir);
  auto dirs = platform::user_state_dirs("kiv-client");
  if (!dirs) return make_error("cannot determine config directory");
  return dirs->config_dir;
}

Status hosts_command(const std::filesystem::path& dir) {
  KIV_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  std::cout << (hosts.empty() ? "no paired hosts\n" : registry_listing(hosts)) << std::flush;
  return {};
}

Status unpair_command(const std::string& name, const std::filesystem::path& dir) {
  KIV_CHECK(remove_from_registry(kHostRegistry, dir, name));
  std::cout << "unpaired " << utf8::printable(name) << '\n' << std::flush;
  return {};
}

}  // namespace kiv::client
