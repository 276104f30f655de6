// The `peers` and `unpair` commands: list and forget paired clients.
#include <iostream>

#include "commands.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "pairing/peers.hpp"

namespace kiv::host {

Status peers_command(const StateDirs& dirs) {
  KIV_TRY(std::vector<Peer> peers, load_peers(dirs.config_dir));
  if (peers.empty()) {
    std::cout << "no paired clients\n";
    return {};
  }
  // The routing id is cut short and always marked as such; the key is never shown.
  for (const Peer& p : peers)
    std::cout << p.name << '\t' << p.relay_url << '\t' << utf8::first_chars(p.routing_id, 6) << "\u2026\n";
  std::cout.flush();
  return {};
}

Status unpair_command(const std::string& name, const StateDirs& dirs) {
  KIV_TRY(std::vector<Peer> peers, load_peers(dirs.config_dir));
  auto outcome = remove_peers_named(std::move(peers), name);
  if (outcome.removed == 0) return make_error("no peer named {}", strict_json::debug_quote(name));
  KIV_CHECK(save_peers(dirs.config_dir, outcome.peers));
  std::cout << "unpaired " << name << '\n';
  std::cout.flush();
  return {};
}

}  // namespace kiv::host
