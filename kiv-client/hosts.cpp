/*
 * Keeps the paired hosts in hosts.json under the client directory, as a JSON array of records with
 * four strings each. Loading decodes the whole file and saving writes the whole list again. The
 * edits in between work on their own copy of the list and touch no file, so a change lasts only
 * once the caller saves the returned list.
 */
#include "hosts.hpp"

#include <array>

#include "base/json_strict.hpp"
#include "base/state_files.hpp"

namespace kiv::client {

namespace {
// parse_hosts takes the fields by position, so this order must match the members of PairedHost.
constexpr std::array<std::string_view, 4> kHostFields = {"name", "relay_url", "routing_id", "host_pub"};
constexpr strict_json::RecordSchema kHostSchema{"a host record", kHostFields};

std::filesystem::path registry_path(const std::filesystem::path& dir) { return dir / "hosts.json"; }
}  // namespace

Result<std::vector<PairedHost>> parse_hosts(std::string_view text) {
  KIV_TRY(auto records, strict_json::decode_record_list(text, kHostSchema));
  std::vector<PairedHost> hosts;
  hosts.reserve(records.size());
  for (auto& r : records) hosts.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])});
  return hosts;
}

Result<std::vector<PairedHost>> load_hosts(const std::filesystem::path& dir) {
  const auto path = registry_path(dir);
  KIV_TRY(std::optional<std::string> text, read_state_file(path));
  // No text counts as no pairings; text that does not parse is an error, so it is not mistaken for
  // an empty list.
  if (!text) return std::vector<PairedHost>{};
  auto hosts = parse_hosts(*text);
  if (!hosts) return wrap(std::move(hosts).error(), "parse {}", path.string());
  return hosts;
}

std::string hosts_file_text(const std::vector<PairedHost>& hosts) {
  if (hosts.empty()) return "[]";
  std::string out = "[\n";
  for (size_t k = 0; k < hosts.size(); ++k) {
    const PairedHost& h = hosts[k];
    out += "  {\n";
    out += "    \"name\": " + strict_json::quote(h.name) + ",\n";
    out += "    \"relay_url\": " + strict_json::quote(h.relay_url) + ",\n";
    out += "    \"routing_id\": " + strict_json::quote(h.routing_id) + ",\n";
    out += "    \"host_pub\": " + strict_json::quote(h.host_pub) + "\n";
    // JSON allows no comma after the last element: of two hosts, only the first gets one.
    out += k + 1 < hosts.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Status save_hosts(const std::filesystem::path& dir, const std::vector<PairedHost>& hosts) {
  return write_json_atomic(registry_path(dir), hosts_file_text(hosts));
}

std::vector<PairedHost> upsert_host(std::vector<PairedHost> hosts, PairedHost host) {
  // Erasing before appending leaves one record per name and puts it last, where select_host looks
  // first: [a, b] plus a new a gives [b, a].
  std::erase_if(hosts, [&](const PairedHost& h) { return h.name == host.name; });
  hosts.push_back(std::move(host));
  return hosts;
}

RemoveHostsOutcome remove_hosts_named(std::vector<PairedHost> hosts, std::string_view name) {
  // Removes every record of that name; a count of 0 means none matched.
  size_t removed = std::erase_if(hosts, [&](const PairedHost& h) { return h.name == name; });
  return {std::move(hosts), removed};
}

}  // namespace kiv::client
