// Client WebSockets to the relay (TLS or loopback plain) and to the browser.

#include "net/ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>

#include "net/coalescing_stream.hpp"
#include "net/message_buffer.hpp"
#include "base/await.hpp"
#include "base/event_loops.hpp"
#include "net/tls.hpp"
#include "net/connect.hpp"
#include "net/setup_deadline.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Writes go through the coalescing layer (under TLS, when there is TLS): a
// burst of messages leaves in one send.
using PlainWs = websocket::stream<CoalescingStream>;
using SecureWs = websocket::stream<beast::ssl_stream<CoalescingStream>>;

namespace {

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// Shared by the WebSocket handle and every operation in flight, so that a
// drop() posted to the connection's executor never outlives the stream.
// That executor is serial: the caller's own when it is (a strand, or a loop
// run by one thread), so the task that opened the connection and its siblings
// there reach it without a hand-over through the event loop on every operation.
struct Connection {
  template <class W, class... Args>
  Connection(asio::any_io_executor s, std::in_place_type_t<W> type, Args&&... args)
      : serial(std::move(s)), ws(type, std::forward<Args>(args)...) {}

  void touch() { last_received.store(now_ticks(), std::memory_order_relaxed); }

  // Drops the TCP connection under whichever stream this is; pending
  // operations complete with an error. What was written and only waits for
  // the end of the event loop's pass still goes out first.
  void close_socket() {
    if (auto* plain = std::get_if<PlainWs>(&ws))
      plain->next_layer().close();
    else
      std::get<SecureWs>(ws).next_layer().next_layer().close();
  }

  asio::any_io_executor serial;  // every operation runs here, one at a time
  std::variant<PlainWs, SecureWs> ws;
  std::atomic<std::int64_t> last_received{now_ticks()};
  std::atomic<bool> open{true};
  // Set once the peer's close frame has been read; `received_reason` is
  // written before and read only after.
  std::atomic<bool> close_received{false};
  CloseReason received_reason;
  std::atomic<std::int64_t> write_since{0};  // 0: no write in progress
  bool ping_in_flight = false;               // serial executor only
};

namespace {

// Marks a write (message, ping or close) as in progress for its lifetime.
struct WriteInProgress {
  explicit WriteInProgress(Connection& c) : conn(c) { conn.write_since.store(now_ticks(), std::memory_order_relaxed); }
  ~WriteInProgress() { conn.write_since.store(0, std::memory_order_relaxed); }
  Connection& conn;
};

WsClosed closed_event(const CloseReason& reason) {
  if (reason.code == websocket::close_code::none) return WsClosed{std::nullopt};
  return WsClosed{reason};
}

}  // namespace

struct WebSocketImpl {
  std::shared_ptr<Connection> conn;
};

namespace {

// Carries a caller's cancellation over to an operation running on the
// connection's executor. co_spawn's own forwarding refers to state that is
// freed once the operation has finished, so a cancellation arriving just as it
// finishes would touch freed memory; this one is kept alive by whoever still
// holds it and does nothing once the operation is over.
struct ForwardedCancellation {
  asio::cancellation_signal signal;
  bool finished = false;  // only touched on the connection's executor
};

// Calls `f(ws)` with whichever stream the connection holds.
template <class F>
decltype(auto) with_ws(Connection& c, F&& f) {
  if (auto* plain = std::get_if<PlainWs>(&c.ws)) return f(*plain);
  return f(std::get<SecureWs>(c.ws));
}

// One operation type for the plain and the TLS stream: awaiting it calls
// `initiate(ws, handler)` with the stream the connection holds.
template <class Signature, class Initiate>
auto on_stream(Connection& c, Initiate initiate) {
  return await_op<Signature>([conn = &c, init = std::move(initiate)](auto handler) mutable {
    with_ws(*conn, [&](auto& ws) { init(ws, std::move(handler)); });
  });
}

// A body that is a single stream operation: `start` returns it (an
// operation from on_stream), `finish` turns its results into the outcome.
// Awaited in place, such a body costs no coroutine frame of its own, which
// matters for reads and writes of messages: they come by the thousand.
template <class Body>
concept SingleOperation = requires(Body b, Connection& c) { b.start(c); };

template <class R, class Body>
asio::awaitable<R> run_body(Connection& c, Body& body) {
  if constexpr (SingleOperation<Body>) {
    auto results = co_await body.start(c);
    co_return body.finish(c, std::move(results));
  } else {
    if (auto* plain = std::get_if<PlainWs>(&c.ws)) co_return co_await body(c, *plain);
    co_return co_await body(c, std::get<SecureWs>(c.ws));
  }
}

template <class R>
R not_connected() {
  if constexpr (std::is_same_v<R, Status>)
    return make_error("not connected");
  else
    return WsFailed{"not connected"};
}

// Runs `body` on the connection's executor with whichever stream it holds
// (see run_body). A caller already running there runs the body in place.
template <class R, class Body>
asio::awaitable<R> on_connection(std::shared_ptr<Connection> conn, Body body) {
  if (!conn) co_return not_connected<R>();
  if (running_in_this_thread(conn->serial)) {
    if constexpr (SingleOperation<Body>) {
      // Spelled out rather than through run_body, which is a coroutine frame of its own.
      auto results = co_await body.start(*conn);
      co_return body.finish(*conn, std::move(results));
    } else {
      co_return co_await run_body<R>(*conn, body);
    }
  }

  // `forward` learns that the operation is over.
  auto op = [](std::shared_ptr<Connection> c, Body b, std::shared_ptr<ForwardedCancellation> forward)
      -> asio::awaitable<R> {
    struct MarkFinished {
      ForwardedCancellation* f;
      ~MarkFinished() { f->finished = true; }
    } mark{forward.get()};
    co_return co_await run_body<R>(*c, b);
  };
  auto forward = std::make_shared<ForwardedCancellation>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, serial = conn->serial](asio::cancellation_type type) {
      asio::dispatch(serial, [forward, type] {
        if (!forward->finished) forward->signal.emit(type);
      });
    });
  }
  asio::any_io_executor serial = conn->serial;
  auto token = asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable);
  auto task = op(std::move(conn), std::move(body), forward);
  co_return co_await asio::co_spawn(serial, std::move(task), token);
}

// How a failed read ended the connection. A close frame that was read
// decides, even when answering it or waiting for the TCP end then failed.
template <class Ws>
std::variant<WsClosed, WsEnded, WsFailed> read_end(Connection& c, Ws& ws, boost::system::error_code ec) {
  c.open = false;
  if (c.close_received.load(std::memory_order_acquire)) return closed_event(c.received_reason);
  if (ec == websocket::error::closed) {
    c.touch();
    return closed_event(ws.reason());
  }
  if (ec == asio::error::eof) return WsEnded{};
  return WsFailed{ec.message()};
}

template <class Event, class Ws>
Event as_event(Connection& c, Ws& ws, boost::system::error_code ec) {
  return std::visit([](auto&& end) -> Event { return std::move(end); }, read_end(c, ws, ec));
}

struct ReadOp {
  // Each message in a buffer of its own, which then becomes the payload without a copy.
  MessageBuffer buffer{0};

  auto start(Connection& c) {
    return on_stream<void(boost::system::error_code, std::size_t)>(c, [b = &buffer](auto& ws, auto handler) {
      *b = MessageBuffer(ws.read_message_max());
      ws.async_read(*b, std::move(handler));
    });
  }
  WsEvent finish(Connection& c, std::tuple<boost::system::error_code, std::size_t> results) {
    const boost::system::error_code ec = std::get<0>(results);
    return with_ws(c, [&](auto& ws) -> WsEvent {
      if (ec) return as_event<WsEvent>(c, ws, ec);
      c.touch();
      return WsMessage{ws.got_binary(), std::move(buffer).freeze()};
    });
  }
};

struct ReadSomeOp {
  std::span<std::uint8_t> into;

  auto start(Connection& c) {
    return on_stream<void(boost::system::error_code, std::size_t)>(c, [into = into](auto& ws, auto handler) {
      ws.async_read_some(asio::buffer(into.data(), into.size()), std::move(handler));
    });
  }
  WsPieceEvent finish(Connection& c, std::tuple<boost::system::error_code, std::size_t> results) {
    // Plain variables: clang 14 cannot capture structured bindings.
    const boost::system::error_code ec = std::get<0>(results);
    const std::size_t n = std::get<1>(results);
    return with_ws(c, [&](auto& ws) -> WsPieceEvent {
      if (ec) return as_event<WsPieceEvent>(c, ws, ec);
      c.touch();
      return WsPiece{ws.got_binary(), n, ws.is_message_done()};
    });
  }
};

struct WriteOp {
  std::span<const std::uint8_t> data;
  bool binary;
  std::optional<WriteInProgress> writing;

  auto start(Connection& c) {
    writing.emplace(c);
    return on_stream<void(boost::system::error_code, std::size_t)>(c, [this](auto& ws, auto handler) {
      ws.binary(binary);
      ws.async_write(asio::buffer(data.data(), data.size()), std::move(handler));
    });
  }
  Status finish(Connection& c, std::tuple<boost::system::error_code, std::size_t> results) {
    writing.reset();
    if (auto ec = std::get<0>(results)) {
      c.open = false;
      return make_error(ec.message());
    }
    return Ok{};
  }
};

struct PingOp {
  template <class Ws>
  asio::awaitable<Status> operator()(Connection& c, Ws& ws) const {
    // A ping still under way (one whose caller stopped waiting) serves.
    if (c.ping_in_flight) co_return Ok{};
    c.ping_in_flight = true;
    WriteInProgress writing(c);
    auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    c.ping_in_flight = false;
    if (ec) {
      c.open = false;
      co_return make_error(ec.message());
    }
    co_return Ok{};
  }
};

// Runs a ping to its end on the connection's executor, whatever happens to
// the caller: cut off half-way it would leave half a control frame on the
// wire. The task holds the connection.
asio::awaitable<Status> whole_ping(std::shared_ptr<Connection> conn) {
  co_return co_await on_connection<Status>(std::move(conn), PingOp{});
}

struct CloseOp {
  std::optional<CloseReason> reason;
  template <class Ws>
  asio::awaitable<Status> operator()(Connection& c, Ws& ws) const {
    // A reason with code none makes a close frame without payload. Built in a
    // named local: GCC 12 mishandles a ?: temporary inside co_await.
    CloseReason frame_reason(websocket::close_code::none);
    if (reason) frame_reason = *reason;
    WriteInProgress writing(c);
    auto [ec] = co_await ws.async_close(frame_reason, asio::as_tuple(asio::use_awaitable));
    c.open = false;
    if (ec) co_return make_error(ec.message());
    co_return Ok{};
  }
};

template <class Ws>
void apply_limits(Ws& ws, Connection& conn, const WebSocketLimits& limits) {
  ws.read_message_max(limits.max_message);
  ws.write_buffer_bytes(limits.write_buffer);
  // Pings and pongs count as traffic for the callers' idle clocks; a close
  // frame is remembered the moment it is read.
  ws.control_callback([c = &conn, w = &ws](websocket::frame_type kind, beast::string_view) {
    c->touch();
    if (kind == websocket::frame_type::close && !c->close_received.load(std::memory_order_relaxed)) {
      c->received_reason = w->reason();
      c->close_received.store(true, std::memory_order_release);
    }
  });
}

// Once open: a closing handshake (ours, or the answer to the peer's) waits
// at most `close` for the other side, then the connection is dropped. Beast
// applies its handshake timeout to the closing handshake too.
template <class Ws>
void limit_closing(Ws& ws, const WsTimings& timings) {
  websocket::stream_base::timeout option{};
  option.handshake_timeout = timings.close;
  option.idle_timeout = websocket::stream_base::none();
  option.keep_alive_pings = false;
  ws.set_option(option);
}

std::string status_text(unsigned code) {
  auto status = http::int_to_status(code);
  if (status == http::status::unknown) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, std::string_view(http::obsolete_reason(status)));
}

// WebSocket handshake on an established stream. `who` names the server in the
// error for a plain HTTP answer.
template <class Ws>
asio::awaitable<Status> handshake(Ws& ws, std::string host_header, std::string resource, std::string_view who) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, resource, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined)
    co_return http_refused_error(response.result_int(), fmt::format("{} refused connection: HTTP {}", who,
                                                                    status_text(response.result_int())));
  if (ec) co_return make_error(ec.message());
  co_return Ok{};
}

}  // namespace

namespace {

std::shared_ptr<Connection> connection_of(const std::unique_ptr<WebSocketImpl>& impl) {
  return impl ? impl->conn : nullptr;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<WebSocketImpl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { drop(); }

bool WebSocket::is_open() const { return impl_ && impl_->conn->open.load(); }

asio::awaitable<WsEvent> WebSocket::read() { return on_connection<WsEvent>(connection_of(impl_), ReadOp{}); }

asio::awaitable<WsPieceEvent> WebSocket::read_some(std::span<std::uint8_t> into) {
  return on_connection<WsPieceEvent>(connection_of(impl_), ReadSomeOp{into});
}

asio::awaitable<Status> WebSocket::write(std::span<const std::uint8_t> data, bool binary) {
  return on_connection<Status>(connection_of(impl_), WriteOp{data, binary, std::nullopt});
}

asio::awaitable<Status> WebSocket::ping() {
  if (!impl_) co_return make_error("not connected");
  // A cancelled caller stops waiting at once; the ping itself goes on.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  auto conn = impl_->conn;
  asio::any_io_executor serial = conn->serial;
  asio::co_spawn(serial, whole_ping(std::move(conn)), [done](std::exception_ptr e, Status status) {
    if (e) status = make_error("ping failed");
    (void)done->try_send(boost::system::error_code{}, std::move(status));
  });
  auto [ec, status] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error("ping abandoned");
  co_return std::move(status);
}

asio::awaitable<Status> WebSocket::close(std::optional<CloseReason> reason) {
  return on_connection<Status>(connection_of(impl_), CloseOp{std::move(reason)});
}

void WebSocket::drop() {
  if (!impl_) return;
  auto conn = impl_->conn;
  conn->open = false;
  // On the connection's executor, since a read or write may be running;
  // pending operations then complete with operation_aborted.
  asio::dispatch(conn->serial, [conn] { conn->close_socket(); });
}

std::optional<WsClosed> WebSocket::received_close() const {
  if (!impl_ || !impl_->conn->close_received.load(std::memory_order_acquire)) return std::nullopt;
  return closed_event(impl_->conn->received_reason);
}

std::optional<std::chrono::steady_clock::time_point> WebSocket::write_pending_since() const {
  if (!impl_) return std::nullopt;
  const std::int64_t since = impl_->conn->write_since.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

std::chrono::steady_clock::time_point WebSocket::last_received() const {
  if (!impl_) return {};
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(impl_->conn->last_received.load(std::memory_order_relaxed)));
}

namespace {

// The WebSocket upgrade on an established stream, the last step under the
// setup deadline; then the connection is handed out.
template <class Ws>
asio::awaitable<Result<WebSocket>> upgrade(std::shared_ptr<Connection> conn, Ws& ws, net::SetupDeadline& deadline,
                                           std::string host_header, std::string resource, std::string_view who,
                                           WsTimings timings) {
  Status upgraded = Ok{};
  {
    auto step = deadline.step("WebSocket upgrade", [conn] { conn->close_socket(); });
    upgraded = co_await handshake(ws, std::move(host_header), std::move(resource), who);
  }
  if (!upgraded) co_return deadline.settle<WebSocket>(std::move(upgraded).error());
  // Cut short just as the upgrade finished: the socket is gone.
  if (deadline.expired()) co_return deadline.timeout_error();
  limit_closing(ws, timings);
  conn->touch();
  co_return WebSocket(std::make_unique<WebSocketImpl>(WebSocketImpl{std::move(conn)}));
}

asio::awaitable<Result<WebSocket>> open_websocket_on(asio::any_io_executor serial, boost::urls::url target,
                                                     std::optional<boost::urls::url> proxy, WsTimings timings) {
  net::SetupDeadline deadline(serial, "connect to " + net::authority_text(target), timings.setup);
  auto opened = co_await net::open_stream_on(serial, target, proxy, &deadline);
  if (!opened) co_return deadline.settle<WebSocket>(std::move(opened).error());
  tcp::socket socket = std::move(*opened);

  const std::string host(target.encoded_host());
  std::string host_header = target.has_port() ? fmt::format("{}:{}", host, target.port()) : host;
  std::string resource(target.encoded_target());
  if (resource.empty()) resource = "/";
  const WebSocketLimits limits;

  if (target.scheme() == "wss") {
    auto conn = std::make_shared<Connection>(serial, std::in_place_type<SecureWs>,
                                             CoalescingStream(beast::tcp_stream(std::move(socket))),
                                             tls_client_config());
    auto& ws = std::get<SecureWs>(conn->ws);
    SSL* ssl = ws.next_layer().native_handle();
    KIV_CO_CHECK(set_tls_server_name(ssl, host));
    {
      auto step = deadline.step("TLS handshake", [conn] { conn->close_socket(); });
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return deadline.settle<WebSocket>(make_error(tls_error_text(ec, ssl)));
    }
    apply_limits(ws, *conn, limits);
    co_return co_await upgrade(conn, ws, deadline, std::move(host_header), std::move(resource), "relay", timings);
  }
  auto conn = std::make_shared<Connection>(serial, std::in_place_type<PlainWs>,
                                           CoalescingStream(beast::tcp_stream(std::move(socket))));
  auto& ws = std::get<PlainWs>(conn->ws);
  apply_limits(ws, *conn, limits);
  co_return co_await upgrade(conn, ws, deadline, std::move(host_header), std::move(resource), "relay", timings);
}

asio::awaitable<Result<WebSocket>> open_local_websocket_on(asio::any_io_executor serial, std::uint16_t port,
                                                           std::string path, WebSocketLimits limits,
                                                           WsTimings timings) {
  net::SetupDeadline deadline(serial, fmt::format("connect to 127.0.0.1:{}", port), timings.setup);
  auto connected = co_await net::connect_tcp_on(serial, "127.0.0.1", port, &deadline);
  if (!connected) {
    if (deadline.expired()) co_return deadline.timeout_error();
    co_return wrap(std::move(connected).error(), "connect 127.0.0.1:{}", port);
  }
  tcp::socket socket = std::move(*connected);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return os_error(ec);

  auto conn = std::make_shared<Connection>(serial, std::in_place_type<PlainWs>,
                                           CoalescingStream(beast::tcp_stream(std::move(socket))));
  auto& ws = std::get<PlainWs>(conn->ws);
  apply_limits(ws, *conn, limits);
  // Named, not temporaries: GCC 12 destroys temporaries of a conditional
  // expression inside co_await twice.
  std::string host_header = fmt::format("127.0.0.1:{}", port);
  if (path.empty()) path = "/";
  co_return co_await upgrade(conn, ws, deadline, std::move(host_header), std::move(path), "endpoint", timings);
}

}  // namespace

asio::awaitable<Result<WebSocket>> open_websocket(const boost::urls::url& target,
                                                  const std::optional<boost::urls::url>& proxy, WsTimings timings) {
  co_return co_await net::set_up_serially<WebSocket>(
      [&](asio::any_io_executor serial) { return open_websocket_on(serial, target, proxy, timings); });
}

asio::awaitable<Result<WebSocket>> open_local_websocket(std::uint16_t port, std::string path, WebSocketLimits limits,
                                                        WsTimings timings) {
  co_return co_await net::set_up_serially<WebSocket>([&](asio::any_io_executor serial) {
    return open_local_websocket_on(serial, port, std::move(path), limits, timings);
  });
}

}  // namespace kiv::ws
