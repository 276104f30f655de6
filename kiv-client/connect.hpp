#pragma once
// Pieces of the `connect` command that tests reach directly.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kiv-client/hosts.hpp"
#include "kiv/error.hpp"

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

// Reconnect schedule: 0.5 s doubling to 30 s, reset after an attempt of at
// least 60 s, each delay scaled by a factor in [0.8, 1.2).
struct Backoff {
  std::chrono::duration<double> base{0.5};
  // The delay before the next attempt, given how long the last one took and
  // a uniform draw u in [0, 1).
  std::chrono::duration<double> next(std::chrono::steady_clock::duration attempt_length, double u);
};

}  // namespace kiv::client
