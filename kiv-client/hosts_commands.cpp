// The state directory and the `hosts` and `unpair` commands.
#include <iostream>

#include "commands.hpp"
#include "hosts.hpp"
#include "kiv-client/connect.hpp"
#include "kiv-client/hosts_listing.hpp"
#include "base/json_strict.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"

namespace kiv::client {

Result<std::filesystem::path> resolve_client_dir() {
  // The override is taken as given: on Linux even when it is not UTF-8.
  if (auto dir = platform::env_path("KIV_CLIENT_DIR"); dir && !dir->empty()) return *dir;
  auto dirs = platform::user_state_dirs("kiv-client");
  if (!dirs) return make_error("cannot determine config directory");
  return dirs->config_dir;
}

Status hosts_command(const std::filesystem::path& dir, bool json) {
  KIV_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  ListingForm form = json ? ListingForm::json
                          : (platform::stdout_is_terminal() ? ListingForm::table : ListingForm::lines);
  std::cout << hosts_listing(hosts, form) << std::flush;
  return {};
}

Status unpair_command(const std::string& name, const std::filesystem::path& dir) {
  KIV_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  auto outcome = remove_peers_named(hosts, name);
  if (outcome.removed == 0) {
    // Name the ones there are, so that the next try can be right.
    if (hosts.empty()) return make_error("no host named {} (no hosts are paired)", strict_json::debug_quote(name));
    return make_error("no host named {} (paired hosts: {})", strict_json::debug_quote(name), quoted_names(hosts));
  }
  KIV_CHECK(save_hosts(dir, outcome.kept));
  std::cout << "unpaired " << utf8::printable(name) << '\n' << std::flush;
  return {};
}

}  // namespace kiv::client
