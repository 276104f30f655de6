#pragma once
// Pieces of the `connect` command that tests reach directly.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv-client/hosts.hpp"
#include "base/error.hpp"

namespace kiv::client {

// The named host, or the only one when no name is given.
Result<PairedHost> select_host(const std::vector<PairedHost>& hosts, const std::optional<std::string>& name);

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool loopback = true;
};
// "IP:PORT", "[IPv6]:PORT" or "localhost:PORT". A non-loopback address is
// refused unless `allow_remote`.
Result<ListenAddress> parse_listen(std::string_view text, bool allow_remote);

// "127.0.0.1:9222" / "[::1]:9222": how tools are told to reach the endpoint.
std::string authority_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kiv::client
