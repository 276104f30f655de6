/*
 * Turns listen address text into an endpoint and an endpoint back into text, with brackets around
 * IPv6 so that the port's colon stays distinct. Host names are not resolved: apart from
 * "localhost", the host must be a literal IP address.
 */
#include "net/listen.hpp"

#include "base/json_strict.hpp"

namespace asio = boost::asio;

namespace kiv::net {

Result<asio::ip::tcp::endpoint> parse_listen(std::string_view text, ListenSyntax syntax) {
  auto bad = [&] { return make_error("invalid listen address {} (expected IP:PORT)", strict_json::debug_quote(text)); };
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". With
  // `bare_ipv6`, "::1:8080" likewise becomes "::1" and 8080.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (!syntax.bare_ipv6 && host.find(':') != std::string_view::npos) return bad();
  // The digit loop would otherwise accept an empty port as 0, which asks the system to pick one.
  if (port_text.empty()) return bad();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return bad();  // also keeps a long run of digits from overflowing
  }
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    address = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad();
  }
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

std::string authority_of(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace kiv::net
