#pragma once
// Registries of paired devices: the host's paired clients (peers.json in its
// config directory) and the client's paired hosts (hosts.json in its state
// directory). Both hold the same records in insertion order and differ only
// in the file name and in the JSON key of the other side's public key.
// Callers load, change the list in memory and save it whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv {

// One paired device, seen from the side that keeps the registry.
struct Peer {
  std::string name;        // announced by the other side during pairing
  std::string relay_url;   // exactly as given to `pair --relay`
  std::string routing_id;  // 26 lower-case base32 characters
  std::string peer_pub;    // other side's static public key, 44-character base64
  friend bool operator==(const Peer&, const Peer&) = default;
};

// What tells one registry from the other.
struct RegistryFormat {
  std::string_view file_name;  // in the directory the registry is kept in
  std::string_view key_field;  // JSON key of peer_pub
  std::string_view noun;       // what a record is called in messages: "peer"
};

// The host's registry of paired clients.
inline constexpr RegistryFormat kPeerRegistry{"peers.json", "peer_pub", "peer"};

// A missing file is an empty registry (and is not created).
Result<std::vector<Peer>> load_registry(const RegistryFormat& format, const std::filesystem::path& dir);
Status save_registry(const RegistryFormat& format, const std::filesystem::path& dir, const std::vector<Peer>& peers);

// The pretty-printed file text: "[]" when empty, no final newline.
std::string registry_file_text(const RegistryFormat& format, const std::vector<Peer>& peers);
// Decodes file text; errors carry the decoder's message (line and column).
Result<std::vector<Peer>> parse_registry(const RegistryFormat& format, std::string_view text);

// Drops every record named like `peer`, and every record holding its key on
// the same relay (the same device paired there again under another name),
// and appends `peer`. The same key on another relay is another pairing.
std::vector<Peer> upsert_peer(std::vector<Peer> peers, Peer peer);

struct RemoveOutcome {
  std::vector<Peer> kept;
  std::size_t removed = 0;
};
// Drops every record whose name equals `name` byte for byte.
RemoveOutcome remove_peers_named(std::vector<Peer> peers, std::string_view name);

// Records `peer` in the registry, replacing an earlier pairing of its name or
// of its key on its relay. Returns the records it replaced, in their old order.
Result<std::vector<Peer>> add_to_registry(const RegistryFormat& format, const std::filesystem::path& dir, Peer peer);
// Removes every record named `name` and saves the rest. Fails with
// "no <noun> named …", writing nothing, when there is none.
Status remove_from_registry(const RegistryFormat& format, const std::filesystem::path& dir, std::string_view name);

// What the list commands print: one line per record with the name, the relay
// URL and the routing id cut to six characters and marked as cut. The key is
// never shown.
std::string registry_listing(const std::vector<Peer>& peers);

// The host's registry, under the names its code has always used.
inline Result<std::vector<Peer>> load_peers(const std::filesystem::path& config_dir) {
  return load_registry(kPeerRegistry, config_dir);
}
inline Status save_peers(const std::filesystem::path& config_dir, const std::vector<Peer>& peers) {
  return save_registry(kPeerRegistry, config_dir, peers);
}
inline std::string peers_file_text(const std::vector<Peer>& peers) { return registry_file_text(kPeerRegistry, peers); }
inline Result<std::vector<Peer>> parse_peers(std::string_view text) { return parse_registry(kPeerRegistry, text); }

}  // namespace kiv
