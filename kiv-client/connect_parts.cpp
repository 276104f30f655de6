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

Result<ListenAddress> parse_listen(std::string_view text, bool allow_remote) {
  auto bad = [&] { return make_error("invalid listen address {} (expected IP:PORT)", strict_json::debug_quote(text)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return bad();
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad();
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    address = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad();
  }
  ListenAddress out{{address, static_cast<std::uint16_t>(port)}, address.is_loopback()};
  if (!out.loopback && !allow_remote)
    return make_error("refusing to serve DevTools on non-loopback address {} (use --allow-remote)",
                      authority_of(out.endpoint));
  return out;
}

std::string authority_of(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace kiv::client
