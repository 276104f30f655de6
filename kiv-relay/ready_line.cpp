#include "ready_line.hpp"

#include <fmt/format.h>

namespace kiv::relay {

std::string ready_line(const boost::asio::ip::tcp::endpoint& endpoint, bool tls) {
  const auto address = endpoint.address();
  const unsigned short port = endpoint.port();
  const std::string scheme = tls ? "https" : "http";
  // Only the scheme's own default port is dropped: plain http on 443 still prints :443.
  const std::string port_text = port == (tls ? 443 : 80) ? "" : fmt::format(":{}", port);
  const auto url = [&](const std::string& host) { return fmt::format("{}://{}{}", scheme, host, port_text); };
  // The programs dial plain http only to 127.0.0.1 and localhost; anything
  // else must be TLS, here or in a proxy in front of the relay.
  if (!tls) {
    if (address == boost::asio::ip::make_address("127.0.0.1"))
      return fmt::format("relay ready: use --relay {}\n", url("127.0.0.1"));
    if (address == boost::asio::ip::make_address("::1"))
      return fmt::format("relay ready: use --relay {}\n", url("localhost"));
    const std::string local = address.is_unspecified() ? fmt::format(" (on this machine: --relay {})", url("127.0.0.1")) : "";
    return fmt::format(
        "relay ready without TLS{}: other machines need https, from --tls-cert/--tls-key or a proxy in front, "
        "and then use --relay https://NAME with the certificate's name\n",
        local);
  }
  if (address.is_loopback()) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return fmt::format("relay ready: use --relay {} (or the name on the certificate)\n", url(host));
  }
  return fmt::format("relay ready: use --relay {}, NAME being this machine's name on the certificate\n",
                     url("NAME"));
}

}  // namespace kiv::relay
