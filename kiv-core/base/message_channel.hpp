#pragma once
// A turn-by-turn binary message channel: what the Noise handshake and the
// pairing exchange talk through. The relay WebSocket provides one (msg.hpp);
// tests use an in-memory pair.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace kiv {

struct MessageChannel {
  // Sends one binary message and completes once it is written out.
  std::function<boost::asio::awaitable<Status>(Bytes)> send_message;
  // The next binary message; everything else on the channel is skipped.
  std::function<boost::asio::awaitable<Result<Bytes>>()> recv_message;
};

}  // namespace kiv
