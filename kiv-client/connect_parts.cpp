#include <algorithm>

#include "kiv-client/connect.hpp"
#include "base/json_strict.hpp"

namespace asio = boost::asio;

namespace kiv::client {

Result<PairedHost> select_host(const std::vector<PairedHost>& hosts, const std::optional<std::string>& name) {
  if (hosts.empty()) return make_error("no paired hosts (pair with one first: kiv-client pair)");
  if (name) {
    // The newest pairing of a name is the last one.
    auto it = std::find_if(hosts.rbegin(), hosts.rend(), [&](const PairedHost& h) { return h.name == *name; });
    if (it == hosts.rend()) return make_error("no host named {}", strict_json::debug_quote(*name));
    return *it;
  }
  if (hosts.size() > 1) {
    std::string names;
    for (const auto& h : hosts) names += (names.empty() ? "" : ", ") + strict_json::debug_quote(h.name);
    return make_error("several paired hosts, name one of: {}", names);
  }
  return hosts.front();
}

Result<ListenAddress> listen_address(std::string_view text, bool allow_remote) {
  KIV_TRY(asio::ip::tcp::endpoint endpoint, net::parse_listen(text));
  ListenAddress out{endpoint, endpoint.address().is_loopback()};
  if (!out.loopback && !allow_remote)
    return make_error("refusing to serve DevTools on non-loopback address {} (use --allow-remote)",
                      authority_of(out.endpoint));
  return out;
}

}  // namespace kiv::client
