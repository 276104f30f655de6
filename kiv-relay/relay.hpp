#pragma once
// The relay server: hands out nameplates over HTTP, joins the two WebSocket
// connections of a pairing (/v1/pair/{nameplate}) or of a session channel
// (/v1/ch/{routing_id}?role=host|client) and forwards their binary messages
// to each other unchanged. It never looks inside a message.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address_limits.hpp"
#include "base/error.hpp"
#include "net/relay_protocol.hpp"

namespace kiv::relay {

inline constexpr const char* kVersion = "0.1.0";

struct Config {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8080};
  std::size_t max_connections = 10000;
  // How long an issued nameplate may be joined. Tests shorten it.
  std::chrono::milliseconds nameplate_lifetime{relay_protocol::kNameplateLifetime};
  // A WebSocket that delivers nothing for this long is closed (peers ping
  // more often).
  std::chrono::milliseconds idle_timeout{relay_protocol::kIdleTimeout};
  // From accepting a connection until its request is read and answered or
  // upgraded (PROXY header and TLS handshake included); a client that is
  // slower loses the connection, so it cannot hold a place for long.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // Per client address; the waiting limit is held by the registry.
  AddressLimits limits;
  // What one connection may send before its partner arrives.
  std::size_t max_bytes_before_ready = 4096;
  // A channel connection alone for this long is closed so that it reconnects
  // and the balancer routes it afresh (rehash.hpp); zero: never.
  std::chrono::milliseconds rehash_after{0};
  // Connections from these addresses start with a PROXY protocol v2 header
  // naming the client; from any other address nobody is believed.
  std::vector<boost::asio::ip::address> trusted_proxies;
  // Present: serve https/wss; absent: plain http/ws.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Only one thread runs the event loop: connections need no strands, and a
  // message is forwarded without a hand-over between them.
  bool single_thread = false;
};

// Server TLS context from a PEM certificate chain and a PEM private key.
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls(const std::string& cert_file,
                                                            const std::string& key_file);

struct Server;

// Binds, listens and starts accepting on `io`. The returned server must be
// kept alive while `io` runs.
Result<std::shared_ptr<Server>> start_server(boost::asio::io_context& io, Config config);
boost::asio::ip::tcp::endpoint local_endpoint(const Server& server);
// Stops accepting, closes every WebSocket with "going away" and waits until
// they are gone or `grace` has passed.
boost::asio::awaitable<void> shutdown(std::shared_ptr<Server> server, std::chrono::milliseconds grace);

// After the event loop has stopped for good (every thread returned): lets go
// of the connections that did not close within the grace period.
void release_connections(Server& server);

}  // namespace kiv::relay
