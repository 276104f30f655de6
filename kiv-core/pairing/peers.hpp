#pragma once
// The peer registry: the paired clients, in insertion order, kept in
// peers.json in the config directory. Callers load, change the list in memory
// and save it whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv {

struct Peer {
  std::string name;        // announced by the client during pairing
  std::string relay_url;   // exactly as given to `pair --relay`
  std::string routing_id;  // 26 lower-case base32 characters
  std::string peer_pub;    // client's static public key, 44-character base64
  friend bool operator==(const Peer&, const Peer&) = default;
};

// A missing file is an empty registry (and is not created).
Result<std::vector<Peer>> load_peers(const std::filesystem::path& config_dir);
Status save_peers(const std::filesystem::path& config_dir, const std::vector<Peer>& peers);

// The pretty-printed file text: "[]" when empty, no final newline.
std::string peers_file_text(const std::vector<Peer>& peers);
// Decodes file text; errors carry the decoder's message (line and column).
Result<std::vector<Peer>> parse_peers(std::string_view text);

// Drops every record named like `peer` and appends `peer`.
std::vector<Peer> upsert_peer(std::vector<Peer> peers, Peer peer);

struct RemoveOutcome {
  std::vector<Peer> peers;
  std::size_t removed = 0;
};
// Drops every record whose name equals `name` byte for byte.
RemoveOutcome remove_peers_named(std::vector<Peer> peers, std::string_view name);

}  // namespace kiv
