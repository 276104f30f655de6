// Client WebSockets to the relay (TLS or loopback plain) and to the browser,
// on the frame layer of net/ws_link.

#include "net/ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <algorithm>
#include <atomic>

#include "net/coalescing_stream.hpp"
#include "net/ws_handshake.hpp"
#include "net/ws_link.hpp"
#include "base/await.hpp"
#include "base/event_loops.hpp"
#include "net/tls.hpp"
#include "net/connect.hpp"
#include "net/setup_deadline.hpp"

namespace kiv::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;  // close codes
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// Shared by the WebSocket handle and every operation in flight, so that a
// drop() posted to the connection's executor never outlives the stream.
// That executor is serial: the caller's own when it is (a strand, or a loop
// run by one thread), so the task that opened the connection and its siblings
// there reach it without a hand-over through the event loop on every operation.
struct Connection {
  Connection(asio::any_io_executor s, WsLink l, WsTimings t)
      : serial(std::move(s)), link(std::move(l)), timings(t), answered(serial) {}

  void touch() { last_received.store(now_ticks(), std::memory_order_relaxed); }
  // Drops the TCP connection; pending operations complete with an error.
  // What was written and only waits for the end of the event loop's pass
  // still goes out first.
  void close_socket() { link.close_transport(); }

  asio::any_io_executor serial;  // every operation runs here, one at a time
  WsLink link;
  WsTimings timings;
  std::atomic<std::int64_t> last_received{now_ticks()};
  std::atomic<bool> open{true};
  // Set once the peer's close frame has been read; `received_reason` is
  // written before and read only after.
  std::atomic<bool> close_received{false};
  CloseReason received_reason;
  std::atomic<std::int64_t> write_since{0};  // 0: no write waiting
  // While the reader holds back for its answer to a ping to go out: since when (0: it does not).
  std::atomic<std::int64_t> answer_since{0};
  std::atomic<bool> close_called{false};  // close() was called
  // A read waiting for the socket is the one to learn of the peer's close
  // frame: our close then waits on `answered` for it to tell. Without such
  // a read, our close reads the answer itself (closer_reading).
  bool reading = false;
  bool closer_reading = false;
  asio::steady_timer answered;
};

namespace {

// Marks a write as waiting for the socket for its lifetime.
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Carries a caller's cancellation over to an operation running on the
// connection's executor. co_spawn's own forwarding refers to state that is
// freed once the operation has finished, so a cancellation arriving just as it
// finishes would touch freed memory; this one is kept alive by whoever still
// holds it and does nothing once the operation is over.
struct ForwardedCancellation {
  asio::cancellation_signal signal;
  bool finished = false;  // only touched on the connection's executor
};

// The closing handshake's end, within the close limit: what was written
// goes out, then the TCP connection ends (the server ends it; TLS says
// goodbye first). Past the limit the connection is simply dropped.
asio::awaitable<void> end_connection(Connection& c) {
  c.open = false;
  {
    net::SetupDeadline limit(co_await asio::this_coro::executor, "closing handshake", c.timings.close);
    auto step = limit.step("teardown", [&c] { c.close_socket(); });
    co_await c.link.teardown();
  }
  c.close_socket();
}

// Remembers the peer's close frame: from now on it decides how the
// connection ended.
CloseReason record_close(Connection& c, const ws_frame::Close& close) {
  c.touch();
  c.received_reason = ws_frame::reason_of(close);
  c.close_received.store(true, std::memory_order_release);
  return c.received_reason;
}

// What a close frame or a protocol error that a read came upon means for the
// caller; the connection is over.
template <class Event>
asio::awaitable<Event> ended_by(Connection& c, const WsInbound::Event& e) {
  const bool closed = e.kind == WsInbound::Event::close;
  std::optional<CloseReason> reason;
  if (closed) reason = record_close(c, e.peer_close);
  c.answered.cancel();  // our close, if we sent one, is answered, or none will be
  // A close is answered with its own code, as is usual; a protocol error
  // with the code it calls for.
  c.link.send_close({closed ? e.peer_close.code : e.close_code, {}});
  co_await end_connection(c);
  if (reason) co_return closed_event(*reason);
  co_return WsFailed{e.problem};
}

// How a failed read ended the connection. A close frame that was read
// decides, even when answering it or waiting for the TCP end then failed.
template <class Event>
Event read_end(Connection& c, boost::system::error_code ec) {
  c.open = false;
  c.answered.cancel();  // a close waiting for the peer's answer learns that none comes
  if (c.close_received.load(std::memory_order_acquire)) return closed_event(c.received_reason);
  if (ec == asio::error::eof) return WsEnded{};
  return WsFailed{ec.message()};
}

// The peer asks for answers faster than it takes them: nothing more is read
// until the owed pong can go out. Meanwhile the reader counts as a write that
// waits (the caller's write limit bounds it), and the idle clock stands
// still: what the peer sent waits unread.
asio::awaitable<void> hold_for_answer(Connection& c) {
  c.answer_since.store(now_ticks(), std::memory_order_relaxed);
  co_await c.link.answer_when_free();
  c.answer_since.store(0, std::memory_order_relaxed);
  c.touch();
}

// While our close reads the peer's answer, a read that starts meanwhile
// waits for it (within the close limit) and reports how the connection ended.
template <class Event>
asio::awaitable<Event> after_closer(Connection& c) {
  if (!c.close_received.load(std::memory_order_acquire)) {
    c.answered.expires_after(c.timings.close);
    (void)co_await c.answered.async_wait(kTuple);
  }
  if (c.close_received.load(std::memory_order_acquire)) co_return closed_event(c.received_reason);
  co_return WsEnded{};
}

// The next whole message (as Bytes, or as a view of the read buffer), or
// the next piece of the current one (into `into`), or how the connection
// ended.
template <class Event>
struct ReadOp {
  std::span<std::uint8_t> into;  // pieces only

  std::optional<Event> now(Connection& c) {
    if (c.closer_reading) return std::nullopt;
    constexpr bool pieces = std::is_same_v<Event, WsPieceEvent>;
    const std::uint64_t items = c.link.received().items;
    WsInbound::Event e = pieces ? c.link.next_piece_event(into) : c.link.next_event();
    // Whole items only (pings and pongs passed over included): bytes of a
    // frame that never ends keep nothing alive.
    if (c.link.received().items != items) c.touch();
    if (e.kind == WsInbound::Event::none) return std::nullopt;
    if (e.kind != WsInbound::Event::message && e.kind != WsInbound::Event::piece) {
      pending = std::move(e);
      return std::nullopt;
    }
    if constexpr (pieces) return WsPiece{e.binary, e.size, e.last};
    else if constexpr (std::is_same_v<Event, WsViewEvent>) return WsView{e.binary, e.payload};
    else return WsMessage{e.binary, c.link.inbound().take_message()};
  }
  asio::awaitable<Event> later(Connection& c) {
    if (c.closer_reading) co_return co_await after_closer<Event>(c);
    for (;;) {
      if (pending) co_return co_await ended_by<Event>(c, *pending);
      // Holding back counts as reading: a close meanwhile leaves the answer
      // to this read.
      c.reading = true;
      if (c.link.answer_held()) co_await hold_for_answer(c);
      auto [ec, n] = co_await c.link.read_some();
      c.reading = false;
      if (ec) co_return read_end<Event>(c, ec);
      c.link.inbound().commit(n);
      if (auto event = now(c)) co_return std::move(*event);
    }
  }
  std::optional<WsInbound::Event> pending;  // a close or a failure to act on
};

Error write_error(Connection& c) {
  c.open = false;
  return c.link.unwritable();
}

struct WriteOp {
  std::span<const std::uint8_t> data;
  bool binary;
  // In place when it fits in what may wait to be sent.
  std::optional<Status> now(Connection& c) {
    if (!c.link.fits_now(data.size())) return std::nullopt;
    if (!c.link.send_message(data, binary)) return write_error(c);
    return Ok{};
  }
  asio::awaitable<Status> later(Connection& c) {
    std::optional<WriteInProgress> marked;
    marked.emplace(c);
    Status written = co_await c.link.write_message(data, binary);
    marked.reset();
    if (!written) c.open = false;
    co_return written;
  }
};

struct FillOp {
  std::size_t size;
  PayloadFill fill;
  std::optional<Status> now(Connection& c) {
    if (!c.link.fits_now(size)) return std::nullopt;
    if (!c.link.send_filled(ws_frame::Opcode::binary, size, fill)) return write_error(c);
    return Ok{};
  }
  asio::awaitable<Status> later(Connection& c) {
    UniqueBytes message(size);
    fill(message.span());
    co_return co_await WriteOp{message.span(), true}.later(c);
  }
};

struct PingOp {
  std::optional<Status> now(Connection& c) {
    if (c.link.write_failed() || c.link.closing()) return write_error(c);
    c.link.send_control(ws_frame::Opcode::ping, {});
    return Ok{};
  }
  asio::awaitable<Status> later(Connection&) { co_return Ok{}; }
};

struct CloseOp {
  std::optional<CloseReason> reason;
  std::optional<Status> now(Connection&) { return std::nullopt; }
  asio::awaitable<Status> later(Connection& c) {
    c.close_called.store(true, std::memory_order_release);
    c.link.send_close(reason ? ws_frame::close_of(*reason) : ws_frame::Close{});
    c.open = false;
    if (c.reading) {
      // The read under way learns of the answer (and ends the connection);
      // this waits for it to say so, within the close limit.
      c.answered.expires_after(c.timings.close);
      auto [ec] = co_await c.answered.async_wait(kTuple);
      if (!ec) {
        c.close_socket();
        co_return make_error("close not answered within {}ms", c.timings.close.count());
      }
      co_return Ok{};
    }
    // The peer's answer, within the close limit; what comes before it is
    // dropped. A read that starts meanwhile leaves the reading to this.
    c.closer_reading = true;
    bool late = false;
    {
      net::SetupDeadline limit(co_await asio::this_coro::executor, "closing handshake", c.timings.close);
      auto step = limit.step("waiting for the answer", [&c] { c.close_socket(); });
      while (!c.close_received.load(std::memory_order_acquire)) {
        WsInbound::Event e = c.link.inbound().next();
        if (e.kind == WsInbound::Event::close) {
          (void)record_close(c, e.peer_close);
          break;
        }
        if (e.kind == WsInbound::Event::failed) break;
        if (e.kind != WsInbound::Event::none) continue;
        auto [ec, n] = co_await c.link.read_some();
        if (ec) break;
        c.link.inbound().commit(n);
      }
      late = limit.expired();
    }
    if (late) {
      c.close_socket();
      c.answered.cancel();
      co_return make_error("close not answered within {}ms", c.timings.close.count());
    }
    co_await end_connection(c);
    c.answered.cancel();
    co_return Ok{};
  }
};

template <class R>
R not_connected() {
  if constexpr (std::is_same_v<R, Status>)
    return make_error("not connected");
  else
    return WsFailed{"not connected"};  // an event of any kind
}

// The body of an operation: what it can do at once (a message the buffer
// holds, a write that fits), else its part that waits for the connection.
template <class R, class Body>
asio::awaitable<R> run_body(Connection& c, Body& body) {
  if (auto done = body.now(c)) co_return std::move(*done);
  co_return co_await body.later(c);
}

// Runs `body` on the connection's executor. A caller already running there
// runs it in place, and what the body can do at once costs no coroutine
// frame beyond this one.
template <class R, class Body>
asio::awaitable<R> on_connection(std::shared_ptr<Connection> conn, Body body) {
  if (!conn) co_return not_connected<R>();
  if (running_in_this_thread(conn->serial)) {
    if (auto done = body.now(*conn)) co_return std::move(*done);
    co_return co_await body.later(*conn);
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

std::string status_text(unsigned code) {
  auto status = http::int_to_status(code);
  if (status == http::status::unknown) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, std::string_view(http::obsolete_reason(status)));
}

// The opening handshake on an established stream; bytes that came after
// the answer stay in `buffer`. `who` names the server in the error for a
// plain HTTP answer.
template <class Stream>
asio::awaitable<Status> handshake(Stream& stream, beast::flat_buffer& buffer, std::string host_header,
                                  std::string resource, std::string_view who) {
  const std::string key = ws_handshake::new_client_key();
  auto request = ws_handshake::client_request(host_header, resource, key);
  auto [wec, written] = co_await http::async_write(stream, request, kTuple);
  if (wec) co_return make_error(wec.message());
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return make_error(rec.message());
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols)
    co_return http_refused_error(response.result_int(), fmt::format("{} refused connection: HTTP {}", who,
                                                                    status_text(response.result_int())));
  if (auto wrong = ws_handshake::check_response(response, key))
    co_return make_error("{} answered the upgrade wrongly: {}", who, *wrong);
  co_return Ok{};
}

CoalescingStream& transport_of(CoalescingStream& s) { return s; }
CoalescingStream& transport_of(TlsOverCoalescing& s) { return s.next_layer(); }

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

asio::awaitable<WsEvent> WebSocket::read() {
  return on_connection<WsEvent>(connection_of(impl_), ReadOp<WsEvent>{});
}

asio::awaitable<WsViewEvent> WebSocket::read_view() {
  return on_connection<WsViewEvent>(connection_of(impl_), ReadOp<WsViewEvent>{});
}

asio::awaitable<WsPieceEvent> WebSocket::read_some(std::span<std::uint8_t> into) {
  return on_connection<WsPieceEvent>(connection_of(impl_), ReadOp<WsPieceEvent>{into});
}

asio::awaitable<Status> WebSocket::write(std::span<const std::uint8_t> data, bool binary) {
  return on_connection<Status>(connection_of(impl_), WriteOp{data, binary});
}

asio::awaitable<Status> WebSocket::write_filled(std::size_t size, PayloadFill fill) {
  return on_connection<Status>(connection_of(impl_), FillOp{size, fill});
}

asio::awaitable<Status> WebSocket::ping() { return on_connection<Status>(connection_of(impl_), PingOp{}); }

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

bool WebSocket::close_sent() const { return impl_ && impl_->conn->close_called.load(std::memory_order_acquire); }

std::optional<WsClosed> WebSocket::received_close() const {
  if (!impl_ || !impl_->conn->close_received.load(std::memory_order_acquire)) return std::nullopt;
  return closed_event(impl_->conn->received_reason);
}

namespace {

std::chrono::steady_clock::time_point time_of(std::int64_t ticks) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> WebSocket::write_pending_since() const {
  if (!impl_) return std::nullopt;
  const std::int64_t write = impl_->conn->write_since.load(std::memory_order_relaxed);
  const std::int64_t answer = impl_->conn->answer_since.load(std::memory_order_relaxed);
  if (write == 0 && answer == 0) return std::nullopt;
  return time_of(write == 0 ? answer : answer == 0 ? write : std::min(write, answer));
}

std::chrono::steady_clock::time_point WebSocket::last_received() const {
  if (!impl_) return {};
  if (impl_->conn->answer_since.load(std::memory_order_relaxed) != 0) return std::chrono::steady_clock::now();
  return time_of(impl_->conn->last_received.load(std::memory_order_relaxed));
}

namespace {

// The WebSocket upgrade on an established stream, the last step under the
// setup deadline; then the connection is handed out.
template <class Stream>
asio::awaitable<Result<WebSocket>> upgrade(asio::any_io_executor serial, Stream stream, net::SetupDeadline& deadline,
                                           std::string host_header, std::string resource, std::string_view who,
                                           WsTimings timings, std::size_t max_message) {
  beast::flat_buffer buffer;
  Status upgraded = Ok{};
  {
    auto step = deadline.step("WebSocket upgrade", [s = &stream] { transport_of(*s).close(); });
    upgraded = co_await handshake(stream, buffer, std::move(host_header), std::move(resource), who);
  }
  if (!upgraded) co_return deadline.settle<WebSocket>(std::move(upgraded).error());
  // Cut short just as the upgrade finished: the socket is gone.
  if (deadline.expired()) co_return deadline.timeout_error();
  auto conn = std::make_shared<Connection>(
      serial, WsLink(WsLink::Role::client, std::move(stream), max_message, {.idle = WsInbound::kRoomyIdleRead}),
      timings);
  const auto rest = buffer.cdata();
  conn->link.inbound().preload({static_cast<const std::uint8_t*>(rest.data()), rest.size()});
  conn->touch();
  co_return WebSocket(std::make_unique<WebSocketImpl>(WebSocketImpl{std::move(conn)}));
}

asio::awaitable<Result<WebSocket>> open_websocket_on(asio::any_io_executor serial, Url target,
                                                     std::optional<Url> proxy, WsTimings timings) {
  net::SetupDeadline deadline(serial, "connect to " + net::authority_text(target), timings.setup);
  auto opened = co_await net::open_stream_on(serial, target, proxy, &deadline);
  if (!opened) co_return deadline.settle<WebSocket>(std::move(opened).error());
  tcp::socket socket = std::move(*opened);

  const std::string host = target.host.value_or("");
  std::string host_header = target.port ? fmt::format("{}:{}", host, *target.port) : host;
  std::string resource = request_target(target);
  if (resource.empty()) resource = "/";
  const WebSocketLimits limits;

  if (target.scheme == "wss") {
    TlsOverCoalescing tls(CoalescingStream(beast::tcp_stream(std::move(socket))), tls_client_config());
    SSL* ssl = tls.native_handle();
    KIV_CO_CHECK(set_tls_server_name(ssl, host));
    {
      auto step = deadline.step("TLS handshake", [s = &tls] { s->next_layer().close(); });
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (ec) co_return deadline.settle<WebSocket>(make_error(tls_error_text(ec, ssl)));
    }
    co_return co_await upgrade(serial, std::move(tls), deadline, std::move(host_header), std::move(resource),
                               "relay", timings, limits.max_message);
  }
  CoalescingStream plain(beast::tcp_stream(std::move(socket)));
  co_return co_await upgrade(serial, std::move(plain), deadline, std::move(host_header), std::move(resource), "relay",
                             timings, limits.max_message);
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

  CoalescingStream plain(beast::tcp_stream(std::move(socket)));
  // Named, not temporaries: GCC 12 destroys temporaries of a conditional
  // expression inside co_await twice.
  std::string host_header = fmt::format("127.0.0.1:{}", port);
  if (path.empty()) path = "/";
  co_return co_await upgrade(serial, std::move(plain), deadline, std::move(host_header), std::move(path), "endpoint",
                             timings, limits.max_message);
}

}  // namespace

asio::awaitable<Result<WebSocket>> open_websocket(const Url& target, const std::optional<Url>& proxy,
                                                  WsTimings timings) {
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
