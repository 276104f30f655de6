#pragma once
// Connections to the relay (and to the browser's DevTools endpoint): TCP,
// optional HTTP CONNECT proxy, optional TLS, and the WebSocket on top.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/payload_fill.hpp"
#include "net/relay_protocol.hpp"
#include "net/url_parser.hpp"

namespace kiv::ws {

using CloseReason = boost::beast::websocket::close_reason;

// How long opening a connection (every step, name resolution to WebSocket
// upgrade) and closing it (our close frame until the peer's reply) may take.
// The programs use the defaults; tests pass shorter ones.
struct WsTimings {
  std::chrono::milliseconds setup{30'000};
  std::chrono::milliseconds close{5'000};
};

struct WebSocketLimits {
  std::size_t max_message = relay_protocol::kMaxMessage;  // incoming message limit
};

// What one read of a WebSocket yields. Pings and pongs never surface here;
// they only move last_received(). A peer that pings faster than it reads our
// pongs gets one for the latest ping only, and while even that cannot go out
// the connection stops reading (see write_pending_since()).
struct WsMessage {
  bool binary;
  Bytes payload;
};
// A message as it lies in the connection's read buffer, not copied out:
// valid until the next read or close of the connection.
struct WsView {
  bool binary;
  std::span<const std::uint8_t> payload;
};
struct WsClosed {
  std::optional<CloseReason> reason;  // absent: close frame without a code
};
struct WsEnded {};  // connection ended without a close frame
struct WsFailed {
  std::string description;  // the WebSocket / TLS layer's description
};
using WsEvent = std::variant<WsMessage, WsClosed, WsEnded, WsFailed>;
using WsViewEvent = std::variant<WsView, WsClosed, WsEnded, WsFailed>;

// Part of the current message: `size` bytes were read into the caller's
// buffer, and `last` says whether the message ends with them.
struct WsPiece {
  bool binary;
  std::size_t size;
  bool last;
};
using WsPieceEvent = std::variant<WsPiece, WsClosed, WsEnded, WsFailed>;

struct WebSocketImpl;

// An open client WebSocket over plain TCP or TLS. One read and one write (or
// ping, or close) may be outstanding at a time, from any executor: every
// operation runs on the connection's own strand. A read served from what
// was read before, and a write or ping that fits in what may wait to be
// sent, complete at once. Every operation supports cancellation (a
// cancelled read or write leaves the connection unusable; drop it).
// Destroying the object drops the connection. Each message goes out as one
// frame.
class WebSocket {
 public:
  WebSocket() = default;
  explicit WebSocket(std::unique_ptr<WebSocketImpl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  bool is_open() const;
  // The next whole message, or how the connection ended.
  boost::asio::awaitable<WsEvent> read();
  // The same, the message left where it lies (see WsView): no copy and no
  // allocation, for a reader that is done with it before its next read.
  boost::asio::awaitable<WsViewEvent> read_view();
  // As much of the current message as is there, up to into.size() bytes, read
  // straight into `into`: large messages pass through without ever being
  // held whole. The message size limit still applies to the whole message.
  boost::asio::awaitable<WsPieceEvent> read_some(std::span<std::uint8_t> into);
  // One whole message, written out before completing.
  boost::asio::awaitable<Status> write(std::span<const std::uint8_t> data, bool binary = true);
  // A binary message of `size` bytes that `fill` writes where it goes: into
  // what waits to be sent when it fits there, else into a buffer of its own
  // that then goes as write() sends it. `fill` runs once, unless the
  // connection has already failed.
  boost::asio::awaitable<Status> write_filled(std::size_t size, PayloadFill fill);
  // A ping; it never waits (it follows a message being written in parts).
  boost::asio::awaitable<Status> ping();
  // Close frame: with `reason` absent, a close frame without a status code.
  // Waits for the peer's close frame for at most the close limit, then drops
  // the connection.
  boost::asio::awaitable<Status> close(std::optional<CloseReason> reason = std::nullopt);
  // Whether our close frame went out (close() was called).
  bool close_sent() const;
  // Drops the connection at once, without a close frame.
  void drop();
  // Instant of the last whole thing received: message, ping, pong or close
  // (bytes of a frame not yet complete do not count); now while reading
  // holds back for an answer to go out.
  std::chrono::steady_clock::time_point last_received() const;
  // The peer's close frame, once one has been read. It decides how the
  // connection ended even when the TCP connection then fails (a peer that
  // resets right after its close frame, say), whatever a read or write
  // reported afterwards.
  std::optional<WsClosed> received_close() const;
  // When the write in progress started, for one that waits for the socket,
  // or when reading started to hold back because the answer to a ping could
  // not go out (the earlier of the two); nullopt when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> write_pending_since() const;

 private:
  std::unique_ptr<WebSocketImpl> impl_;
};

// net::open_stream, TLS for wss, then the WebSocket handshake with relay
// limits, all within the setup limit ("connect to {host}:{port} timed out
// after 30s ({step})").
boost::asio::awaitable<Result<WebSocket>> open_websocket(const Url& target, const std::optional<Url>& proxy,
                                                         WsTimings timings = {});

// Plain WebSocket to ws://127.0.0.1:port/path (the browser's DevTools
// endpoint), TCP_NODELAY on. A plain HTTP answer to the upgrade gives
// "endpoint refused connection: HTTP {}".
boost::asio::awaitable<Result<WebSocket>> open_local_websocket(std::uint16_t port, std::string path,
                                                               WebSocketLimits limits, WsTimings timings = {});

// The relay's description of a close and the error a relay connection's end becomes.
std::string close_text(const std::optional<CloseReason>& reason);
Error relay_error(const WsEvent& end_event);

}  // namespace kiv::ws
