#pragma once
// The state one running relay shares between its listener and its
// connections.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>

#include "address_limits.hpp"
#include "metrics.hpp"
#include "registry.hpp"
#include "relay.hpp"

namespace kiv::relay {

// Past max_connections a newcomer gets in only by taking the place of
// another connection (eviction.hpp); one that cannot is answered with 503, and
// past this many closed at once, since answering costs something too.
inline std::size_t hard_connection_limit(std::size_t max_connections) {
  return max_connections + max_connections / 10 + 16;
}

// Past this many even a newcomer that could take another's place is closed at
// once: the places being given up take a moment to close, and what floods in
// meanwhile must stay bounded.
inline std::size_t connection_ceiling(std::size_t max_connections) {
  return 2 * hard_connection_limit(max_connections);
}

struct Server {
  Server(boost::asio::io_context& io_, Config c)
      : io(io_),
        config(std::move(c)),
        acceptor(boost::asio::make_strand(io_)),
        // Addresses with connections never outnumber the connections; some
        // more keep the history of addresses that left.
        addresses(config.limits, connection_ceiling(config.max_connections) +
                                     hard_connection_limit(config.max_connections)) {
    registry.max_waiting_per_address = config.limits.waiting;
    registry.max_bytes_before_ready = config.max_bytes_before_ready;
    set_nameplate_lifetime(registry, config.nameplate_lifetime);
  }
  boost::asio::io_context& io;
  Config config;
  boost::asio::ip::tcp::acceptor acceptor;
  Registry registry;
  AddressTable addresses;
  Metrics metrics;
  std::atomic<std::size_t> connections{0};  // every accepted TCP connection still open
  std::atomic<std::size_t> websockets{0};
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
};

}  // namespace kiv::relay
