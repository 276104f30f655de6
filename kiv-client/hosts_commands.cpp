// The state directory and the `hosts` and `unpair` commands.
#include <cstdlib>
#include <iostream>

#include "commands.hpp"
#include "hosts.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "base/platform.hpp"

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
  if (hosts.empty()) {
    std::cout << "no paired hosts\n";
    return {};
  }
  // The routing id is cut short and marked as such; the key is never shown.
  for (const PairedHost& h : hosts)
    std::cout << h.name << '\t' << h.relay_url << '\t' << utf8::first_chars(h.routing_id, 6) << "\u2026\n";
  std::cout.flush();
  return {};
}

Status unpair_command(const std::string& name, const std::filesystem::path& dir) {
  KIV_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  auto outcome = remove_hosts_named(std::move(hosts), name);
  if (outcome.removed == 0) return make_error("no host named {}", strict_json::debug_quote(name));
  KIV_CHECK(save_hosts(dir, outcome.hosts));
  std::cout << "unpaired " << name << '\n';
  std::cout.flush();
  return {};
}

}  // namespace kiv::client
