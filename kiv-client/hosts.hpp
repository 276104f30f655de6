#pragma once
// The client's registry of paired hosts, kept in hosts.json in the client's
// state directory. Same rules as the host's peer registry: insertion order,
// callers load, change the list in memory and save it whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv::client {

struct PairedHost {
  std::string name;        // announced by the host during pairing
  std::string relay_url;   // exactly as given to `pair --relay`
  std::string routing_id;  // 26 lower-case base32 characters
  std::string host_pub;    // host's static public key, 44-character base64
  friend bool operator==(const PairedHost&, const PairedHost&) = default;
};

// A missing file is an empty registry (and is not created).
Result<std::vector<PairedHost>> load_hosts(const std::filesystem::path& dir);
Status save_hosts(const std::filesystem::path& dir, const std::vector<PairedHost>& hosts);

// Pretty-printed file text: "[]" when empty, no final newline.
std::string hosts_file_text(const std::vector<PairedHost>& hosts);
Result<std::vector<PairedHost>> parse_hosts(std::string_view text);

// Drops every entry named like `host` and appends `host`.
std::vector<PairedHost> upsert_host(std::vector<PairedHost> hosts, PairedHost host);

struct RemoveHostsOutcome {
  std::vector<PairedHost> hosts;
  std::size_t removed = 0;
};
RemoveHostsOutcome remove_hosts_named(std::vector<PairedHost> hosts, std::string_view name);

}  // namespace kiv::client
