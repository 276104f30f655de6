#pragma once
// Listen addresses as given on the command line ("127.0.0.1:9222",
// "[::1]:0", "localhost:8080") and the authority form servers announce.

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kiv::net {

struct ListenSyntax {
  // Also take an IPv6 address without brackets ("::1:8080"), split at the
  // last colon. The relay has always taken it; the client refuses it as
  // ambiguous.
  bool bare_ipv6 = false;
};

// "IP:PORT", "[IPv6]:PORT" or "localhost:PORT" (127.0.0.1). The port is
// decimal digits only, 0 to 65535; 0 lets the system pick one.
Result<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text, ListenSyntax syntax = {});

// "127.0.0.1:9222" / "[::1]:9222": how clients are told to reach a server.
std::string authority_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kiv::net
