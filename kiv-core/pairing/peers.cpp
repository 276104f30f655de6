#include "pairing/peers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/json_strict.hpp"
#include "base/state_files.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace kiv {

Result<std::vector<Peer>> parse_registry(const RegistryFormat& format, std::string_view text) {
  // The order here must match Peer's members: the values come back by position and fill the struct
  // as r[0] to r[3].
  const std::array<std::string_view, 4> fields = {"name", "relay_url", "routing_id", format.key_field};
  const std::string what = fmt::format("a {} record", format.noun);
  KIV_TRY(auto records, strict_json::decode_record_list(text, {what, fields}));
  std::vector<Peer> peers;
  peers.reserve(records.size());
  for (auto& r : records) peers.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])});
  return peers;
}

Result<std::vector<Peer>> load_registry(const RegistryFormat& format, const std::filesystem::path& dir) {
  const auto path = dir / format.file_name;
  KIV_TRY(std::optional<std::string> text, read_state_file(path));
  // Only an absent file counts as empty; a file that exists with no text still goes to the parser.
  if (!text) return std::vector<Peer>{};
  auto peers = parse_registry(format, *text);
  if (!peers) return wrap(std::move(peers).error(), "parse {}", path.string());
  return peers;
}

std::string registry_file_text(const RegistryFormat& format, const std::vector<Peer>& peers) {
  // Starts as an array because a default JSON value would print as "null" when there are no peers.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Peer& p : peers) {
    nlohmann::ordered_json record;
    // dump() throws on invalid UTF-8, hence the lossy pass over each field.
    record["name"] = utf8::lossy(p.name);
    record["relay_url"] = utf8::lossy(p.relay_url);
    record["routing_id"] = utf8::lossy(p.routing_id);
    record[std::string(format.key_field)] = utf8::lossy(p.peer_pub);
    list.push_back(std::move(record));
  }
  return list.dump(2);
}

Status save_registry(const RegistryFormat& format, const std::filesystem::path& dir, const std::vector<Peer>& peers) {
  return write_json_atomic(dir / format.file_name, registry_file_text(format, peers));
}

namespace {

// Whether two relay base URLs lead to the same relay: compared as the URLs
// they are dialled by, so that "https://r.example/" and "https://R.example"
// are one relay. Text that is no relay URL is compared as it stands.
bool same_relay(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ua = endpoint_url(a, "", true);
  auto ub = endpoint_url(b, "", true);
  return ua && ub && href(*ua) == href(*ub);
}

// A name stands for one pairing; a key stands for one device, which may be
// paired on several relays, so a key replaces only on the same relay.
bool replaced_by(const Peer& old, const Peer& fresh) {
  return old.name == fresh.name || (old.peer_pub == fresh.peer_pub && same_relay(old.relay_url, fresh.relay_url));
}

}  // namespace

std::vector<Peer> upsert_peer(std::vector<Peer> peers, Peer peer) {
  std::erase_if(peers, [&](const Peer& p) { return replaced_by(p, peer); });
  // Moved only after the erase, whose predicate still reads it. A re-paired device thus goes to
  // the end of the list.
  peers.push_back(std::move(peer));
  return peers;
}

RemoveOutcome remove_peers_named(std::vector<Peer> peers, std::string_view name) {
  size_t removed = std::erase_if(peers, [&](const Peer& p) { return p.name == name; });
  return {std::move(peers), removed};
}

Result<std::vector<Peer>> add_to_registry(const RegistryFormat& format, const std::filesystem::path& dir, Peer peer) {
  KIV_TRY(std::vector<Peer> peers, load_registry(format, dir));
  std::vector<Peer> replaced;
  // Copied before the next step moves both the list and the new peer away.
  std::copy_if(peers.begin(), peers.end(), std::back_inserter(replaced),
               [&](const Peer& p) { return replaced_by(p, peer); });
  KIV_CHECK(save_registry(format, dir, upsert_peer(std::move(peers), std::move(peer))));
  return replaced;
}

Status remove_from_registry(const RegistryFormat& format, const std::filesystem::path& dir, std::string_view name) {
  KIV_TRY(std::vector<Peer> peers, load_registry(format, dir));
  auto outcome = remove_peers_named(std::move(peers), name);
  if (outcome.removed == 0) return make_error("no {} named {}", format.noun, strict_json::debug_quote(name));
  return save_registry(format, dir, outcome.kept);
}

// An empty registry gives an empty string.
std::string registry_listing(const std::vector<Peer>& peers) {
  std::string out;
  for (const Peer& p : peers) {
    // Names come from the other side; the tabs between fields stay real tabs.
    out += utf8::printable(p.name) + '\t' + utf8::printable(p.relay_url) + '\t';
    out += utf8::first_chars(p.routing_id, 6);
    out += "\u2026\n";
  }
  return out;
}

}  // namespace kiv
