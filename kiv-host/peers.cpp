// The `peers` and `unpair` commands: list and forget paired clients.
#include <iostream>

#include "commands.hpp"
#include "base/utf8.hpp"
#include "pairing/peers.hpp"

namespace kiv::host {

Status peers_command(const StateDirs& dirs) {
  KIV_TRY(std::vector<Peer> peers, load_peers(dirs.config_dir));
  std::cout << (peers.empty() ? "no paired clients\n" : registry_listing(peers)) << std::flush;
  return {};
}

Status unpair_command(const std::string& name, const StateDirs& dirs) {
  KIV_CHECK(remove_from_registry(kPeerRegistry, dirs.config_dir, name));
  std::cout << "unpaired " << utf8::printable(name) << '\n' << std::flush;
  return {};
}

}  // namespace kiv::host
