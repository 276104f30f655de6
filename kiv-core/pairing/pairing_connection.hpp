#pragma once
// The pairing connection of either side: connect to the relay's pairing URL
// and run the exchange, all under one deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "pairing/pairing.hpp"
#include "crypto/x25519.hpp"
#include "net/url_parser.hpp"

namespace kiv::pairing {

struct ConnectionInputs {
  Url url;
  std::optional<Url> proxy;
  std::string code;
  std::string name;
  Key32 static_pub;
  Role role;
  // Called once the relay has accepted the connection, before the exchange.
  std::function<void()> on_connected;
};

// Connects, exchanges, and sends a close frame without a status code. When
// `deadline` passes first, the connection is dropped without a close frame and
// the result is "pairing timed out". Runs on a strand of its own, which the
// connection task it starts shares with it.
boost::asio::awaitable<Result<PairedPeer>> exchange_under_deadline(ConnectionInputs in,
                                                                   std::chrono::steady_clock::duration deadline);

}  // namespace kiv::pairing
