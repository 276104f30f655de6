#pragma once
// The client's registry of paired hosts: the shared registry of paired
// devices, kept in hosts.json in the client's state directory.

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "pairing/peers.hpp"

namespace kiv::client {

// A paired host; peer_pub is the host's static public key.
using PairedHost = Peer;

inline constexpr RegistryFormat kHostRegistry{"hosts.json", "host_pub", "host"};

inline Result<std::vector<PairedHost>> load_hosts(const std::filesystem::path& dir) {
  return load_registry(kHostRegistry, dir);
}
inline Status save_hosts(const std::filesystem::path& dir, const std::vector<PairedHost>& hosts) {
  return save_registry(kHostRegistry, dir, hosts);
}

}  // namespace kiv::client
