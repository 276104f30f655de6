#pragma once
// The state one running relay shares between its listener and its
// connections.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>

#include "metrics.hpp"
#include "registry.hpp"
#include "relay.hpp"

namespace kiv::relay {

struct Server {
  Server(boost::asio::io_context& io_, Config c)
      : io(io_), config(std::move(c)), acceptor(boost::asio::make_strand(io_)) {}
  boost::asio::io_context& io;
  Config config;
  boost::asio::ip::tcp::acceptor acceptor;
  Registry registry;
  Metrics metrics;
  std::atomic<std::size_t> connections{0};  // every accepted TCP connection still open
  std::atomic<std::size_t> websockets{0};
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
};

}  // namespace kiv::relay
