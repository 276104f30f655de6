#pragma once
// One paired client served for the life of the process: relay connection,
// wait for the client, handshake, tunnel and streams, then reconnect.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "browser.hpp"
#include "client_browser.hpp"
#include "pairing/identity.hpp"
#include "pairing/peers.hpp"
#include "session/tunnel.hpp"
#include "net/url_parser.hpp"
#include "session_control.hpp"

namespace kiv::host {

// Returns only when another host has taken the pairing over; otherwise it
// reconnects forever. Prints "client {} connected" / "disconnected" / "taken
// over by another kiv-host" on standard output. `timings` are the defaults
// except in tests.
boost::asio::awaitable<void> serve_client(Peer peer, HostIdentity identity,
                                          std::optional<Url> proxy,
                                          std::shared_ptr<const BrowserEndpoint> endpoint,
                                          TunnelTimings timings = {});
// The same for a client with a browser of its own: started when a session's
// handshake succeeds (a session it cannot have is dropped and retried),
// stopped after the grace period once the client is away, and for good when
// the client is taken over. Prints "client {} connected (own browser,
// DevTools on 127.0.0.1:{})" in place of the plain line.
boost::asio::awaitable<void> serve_client(Peer peer, HostIdentity identity,
                                          std::optional<Url> proxy,
                                          std::shared_ptr<ClientBrowser> own_browser, TunnelTimings timings = {});

// The same until `control`'s stop is asked for (the client was unpaired):
// the session then ends at once and quietly, its relay connection and its
// streams to the browser closed; a browser of its own is stopped too. Also
// when it ends on its own (taken over).
boost::asio::awaitable<void> serve_client_until_stopped(Peer peer, HostIdentity identity,
                                                        std::optional<Url> proxy,
                                                        std::shared_ptr<const BrowserEndpoint> endpoint,
                                                        std::shared_ptr<SessionControl> control,
                                                        TunnelTimings timings = {});
boost::asio::awaitable<void> serve_client_until_stopped(Peer peer, HostIdentity identity,
                                                        std::optional<Url> proxy,
                                                        std::shared_ptr<ClientBrowser> own_browser,
                                                        std::shared_ptr<SessionControl> control,
                                                        TunnelTimings timings = {});

// Writes one whole line to standard output and flushes it (one write, so lines
// from different sessions never mix).
void print_line(std::string_view line);
// For tests: send printed lines to a callback instead (nullptr restores stdout).
void set_print_sink_for_tests(void (*sink)(std::string_view line));

}  // namespace kiv::host
