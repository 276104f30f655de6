#pragma once
// One paired client served for the life of the process: relay connection,
// wait for the client, handshake, tunnel and streams, then reconnect.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "browser.hpp"
#include "kiv/identity.hpp"
#include "kiv/peers.hpp"
#include "kiv/tunnel.hpp"

namespace kiv::host {

// Reconnect schedule: 0.5 s doubling up to 30 s, back to 0.5 s after an
// attempt that lasted at least 60 s, each delay scaled by a random factor in
// [0.8, 1.2).
struct ReconnectDelay {
  std::chrono::nanoseconds base{500'000'000};
  // The next delay, given how long the attempt that just ended lasted and a
  // uniform draw u from [0, 1).
  std::chrono::nanoseconds next(std::chrono::nanoseconds attempt_length, double u);
};

// Returns only when another host has taken the pairing over; otherwise it
// reconnects forever. Prints "client {} connected" / "disconnected" / "taken
// over by another kiv-host" on standard output.
boost::asio::awaitable<void> serve_client(Peer peer, HostIdentity identity,
                                          std::optional<boost::urls::url> proxy,
                                          std::shared_ptr<const BrowserEndpoint> endpoint);

// Writes one whole line to standard output and flushes it (one write, so lines
// from different sessions never mix).
void print_line(std::string_view line);
// For tests: send printed lines to a callback instead (nullptr restores stdout).
void set_print_sink_for_tests(void (*sink)(std::string_view line));

}  // namespace kiv::host
