#pragma once
// The WebSocket side of a relayed connection: the upgrade, the meeting with
// its partner, and forwarding between the two until either ends.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "connection.hpp"

namespace kiv::relay {

struct Server;

// Counts a WebSocket from the start of its opening handshake until it ends,
// so that a shutdown also waits for connections still in their handshake.
struct WebSocketCount {
  explicit WebSocketCount(Server& s);
  WebSocketCount(WebSocketCount&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  WebSocketCount& operator=(WebSocketCount&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
  ~WebSocketCount();
  Server* s;
};

// A connection that became a relayed WebSocket.
struct Accepted {
  ConnPtr conn;
  log::Scope scope;
  WebSocketCount count;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The WebSocket opening handshake answering `req` on `stream`, which it takes
// over, by the arrival's deadline; none when the handshake fails. `slot` as
// in Conn. `early`: bytes read behind the request, the start of the
// WebSocket traffic (copied before the first wait).
boost::asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, PlainStream& stream, const Request& req,
                                                                 Kind kind, std::string key, int slot,
                                                                 const Arrival& arrival, const log::Scope& scope,
                                                                 std::span<const std::uint8_t> early);
boost::asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, TlsStream& stream, const Request& req,
                                                                 Kind kind, std::string key, int slot,
                                                                 const Arrival& arrival, const log::Scope& scope,
                                                                 std::span<const std::uint8_t> early);

// Joins the connection's pairing or channel, forwards until it or its partner
// ends, then leaves and closes both.
boost::asio::awaitable<void> run_websocket(Server& s, ConnPtr c, log::Scope scope);

// A close frame with `reason`, sent on the connection's strand unless one was
// sent already; the peer's answer is awaited for `limit`.
void close_once(const ConnPtr& c, boost::beast::websocket::close_reason reason,
                std::chrono::milliseconds limit = kHandshakeTimeout);

}  // namespace kiv::relay
