#include "pairing/peers.hpp"

#include <algorithm>
#include <array>

#include "base/json_strict.hpp"
#include "base/state_files.hpp"

namespace kiv {

namespace {
constexpr std::array<std::string_view, 4> kPeerFields = {"name", "relay_url", "routing_id", "peer_pub"};
constexpr strict_json::RecordSchema kPeerSchema{"a peer record", kPeerFields};

std::filesystem::path registry_path(const std::filesystem::path& config_dir) { return config_dir / "peers.json"; }
}  // namespace

Result<std::vector<Peer>> parse_peers(std::string_view text) {
  KIV_TRY(auto records, strict_json::decode_record_list(text, kPeerSchema));
  std::vector<Peer> peers;
  peers.reserve(records.size());
  for (auto& r : records) peers.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])});
  return peers;
}

Result<std::vector<Peer>> load_peers(const std::filesystem::path& config_dir) {
  const auto path = registry_path(config_dir);
  KIV_TRY(std::optional<std::string> text, read_state_file(path));
  if (!text) return std::vector<Peer>{};
  auto peers = parse_peers(*text);
  if (!peers) return wrap(std::move(peers).error(), "parse {}", path.string());
  return peers;
}

std::string peers_file_text(const std::vector<Peer>& peers) {
  if (peers.empty()) return "[]";
  std::string out = "[\n";
  for (size_t k = 0; k < peers.size(); ++k) {
    const Peer& p = peers[k];
    out += "  {\n";
    out += "    \"name\": " + strict_json::quote(p.name) + ",\n";
    out += "    \"relay_url\": " + strict_json::quote(p.relay_url) + ",\n";
    out += "    \"routing_id\": " + strict_json::quote(p.routing_id) + ",\n";
    out += "    \"peer_pub\": " + strict_json::quote(p.peer_pub) + "\n";
    out += k + 1 < peers.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Status save_peers(const std::filesystem::path& config_dir, const std::vector<Peer>& peers) {
  return write_json_atomic(registry_path(config_dir), peers_file_text(peers));
}

std::vector<Peer> upsert_peer(std::vector<Peer> peers, Peer peer) {
  std::erase_if(peers, [&](const Peer& p) { return p.name == peer.name; });
  peers.push_back(std::move(peer));
  return peers;
}

RemoveOutcome remove_peers_named(std::vector<Peer> peers, std::string_view name) {
  size_t removed = std::erase_if(peers, [&](const Peer& p) { return p.name == name; });
  return {std::move(peers), removed};
}

}  // namespace kiv
