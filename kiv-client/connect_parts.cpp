/*
 * Turns the connect command's arguments into a paired host and a listen endpoint, and picks which
 * failed attempts deserve a warning. The host and address checks keep no state and hand bad input
 * back as an error. The failure count lives in the caller's object and grows until a session comes
 * up and resets it.
 */
#include <algorithm>

#include "kiv-client/connect.hpp"
#include "base/json_strict.hpp"

namespace asio = boost::asio;

namespace kiv::client {

std::string quoted_names(const std::vector<PairedHost>& hosts) {
  std::string names;
  for (const auto& h : hosts) names += (names.empty() ? "" : ", ") + strict_json::debug_quote(h.name);
  return names;
}

Result<PairedHost> select_host(const std::vector<PairedHost>& hosts, const std::optional<std::string>& name) {
  if (hosts.empty()) return make_error("no paired hosts (pair with one first: kiv-client pair)");
  if (name) {
    // The newest pairing of a name is the last one.
    auto it = std::find_if(hosts.rbegin(), hosts.rend(), [&](const PairedHost& h) { return h.name == *name; });
    if (it == hosts.rend())
      return make_error("no host named {} (paired hosts: {})", strict_json::debug_quote(*name), quoted_names(hosts));
    return *it;
  }
  // Counts records, not distinct names: two records under one name still need the name given.
  if (hosts.size() > 1) return make_error("several paired hosts, name one of: {}", quoted_names(hosts));
  return hosts.front();
}

Result<ListenAddress> listen_address(std::string_view text, bool allow_remote) {
  // A port alone, with or without its colon, is on loopback.
  std::string full(text);
  const std::string_view port = text.starts_with(':') ? text.substr(1) : text;
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    full = "127.0.0.1:" + std::string(port);
  KIV_TRY(asio::ip::tcp::endpoint endpoint, net::parse_listen(full));
  ListenAddress out{endpoint, endpoint.address().is_loopback()};
  if (!out.loopback && !allow_remote)
    return make_error("refusing to serve DevTools on non-loopback address {} (use --allow-remote)",
                      authority_of(out.endpoint));
  return out;
}

bool FailureCount::fail() {
  ++failed;
  if (failed == 1) return true;
  // Strips trailing zeros: 100 ends at 1 and warns, 20 ends at 2 and does not. A zero count would
  // loop forever, but here it is at least 2.
  std::uint64_t n = failed;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace kiv::client
