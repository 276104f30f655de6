// The client's side of a session: connect to the relay's channel for the
// pairing, wait for the host, authenticate as the Noise initiator, take the
// VERSION frame, then carry streams until the connection ends.
//
// All session state lives on the serial executor the session runs on (its
// event loop, or a strand). Local connections run on serial executors of
// their own; they reach the session through thread-safe channels (frames out,
// messages in) and, for opening and forgetting streams, by running a short
// task on the session's executor.

#include "kiv-client/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <tuple>
#include <vector>

#include "kiv/frame.hpp"
#include "kiv/log.hpp"
#include "kiv/msg.hpp"
#include "kiv/noise.hpp"
#include "kiv/url.hpp"
#include "kiv/ws.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace kiv::client {

namespace {

constexpr auto kKeepalive = std::chrono::seconds(20);
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr std::size_t kQueueCapacity = 256;
// Largest message reassembled from the host's DATA frames; the browser's own
// limit for what it sends is of the same order.
constexpr std::size_t kMaxIncomingMessage = 256 * 1024 * 1024;

// Frames to the writer; an empty value asks for a keepalive ping.
using OutboundQueue = asio::experimental::concurrent_channel<void(error_code, std::optional<Bytes>)>;
// Whole messages of one stream; an empty value marks the stream's end.
using MessageQueue = asio::experimental::concurrent_channel<void(error_code, std::optional<Bytes>)>;

struct StreamState {
  StreamState(asio::any_io_executor ex, std::uint32_t id) : id(id), messages(ex, kQueueCapacity) {}
  std::uint32_t id;
  MessageQueue messages;
  std::vector<std::uint8_t> partial;  // DATA fragments before FIN (session executor only)
  std::atomic<bool> closed{false};    // CLOSE sent or received
};

struct Session {
  Session(asio::any_io_executor serial, ws::WebSocket socket, noise::NoiseSession noise)
      : serial(serial), socket(std::move(socket)), noise(std::move(noise)), outbound(serial, kQueueCapacity) {}
  asio::any_io_executor serial;
  ws::WebSocket socket;
  noise::NoiseSession noise;
  OutboundQueue outbound;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;  // session executor only
  std::uint32_t next_stream = 1;
  bool ended = false;

  // Ends everything at once: pending relay operations complete, queues report
  // closed, and every stream's receiver sees its end.
  void end() {
    if (ended) return;
    ended = true;
    socket.drop();
    outbound.close();
    for (auto& [id, stream] : streams) stream->messages.close();
    streams.clear();
  }
};

// Throughout this file values handed to a co_await live in named locals:
// GCC 12 destroys some temporaries of a co_await expression twice.

// A send with room completes at once instead of through the event loop: the
// channel only moves from the value when it takes it.
asio::awaitable<error_code> send_or_wait(MessageQueue& queue, std::optional<Bytes> item) {
  if (queue.try_send(error_code{}, std::move(item))) co_return error_code{};
  auto [ec] = co_await queue.async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<Status> queue_frame(Session& session, Bytes frame) {
  std::optional<Bytes> item(std::move(frame));
  auto ec = co_await send_or_wait(session.outbound, std::move(item));
  if (ec) co_return make_error("session ended");
  co_return Ok{};
}

// Reads until the relay says the host is there. Pings every 20 s; gives up
// after 60 s without anything from the relay.
asio::awaitable<Status> wait_for_host(ws::WebSocket& socket) {
  auto ex = co_await asio::this_coro::executor;
  auto read_ready = [&]() -> asio::awaitable<Status> {
    for (;;) {
      ws::WsEvent event = co_await socket.read();
      if (auto* m = std::get_if<ws::WsMessage>(&event)) {
        if (!m->binary && m->payload.view() == "ready") co_return Ok{};
        continue;
      }
      co_return ws::relay_error(event);
    }
  };
  auto keepalive = [&]() -> asio::awaitable<Status> {
    asio::steady_timer timer(ex);
    auto next_ping = std::chrono::steady_clock::now() + kKeepalive;
    for (;;) {
      auto idle_at = socket.last_received() + kIdleLimit;
      timer.expires_at(std::min(next_ping, idle_at));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return make_error("cancelled");
      auto now = std::chrono::steady_clock::now();
      if (now >= socket.last_received() + kIdleLimit) {
        socket.drop();  // lets the pending read finish
        co_return make_error("relay connection idle for {}s", kIdleLimit.count());
      }
      if (now >= next_ping) {
        next_ping += kKeepalive;
        KIV_CO_CHECK(co_await socket.ping());
      }
    }
  };
  auto outcome = co_await (read_ready() || keepalive());
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::get<1>(std::move(outcome));
}

asio::awaitable<Result<noise::NoiseSession>> timed_handshake(ws::WebSocket& socket, const SessionTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  MessageChannel channel = message_channel(socket);
  asio::steady_timer timer(ex, kHandshakeLimit);
  auto limit = [&]() -> asio::awaitable<bool> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    socket.drop();  // the handshake's pending receive ends with it
    co_return true;
  };
  auto run = [&]() -> asio::awaitable<Result<noise::NoiseSession>> {
    auto r = co_await noise::handshake(channel, target.own_private, target.host_public, true);
    timer.cancel();
    co_return r;
  };
  auto [handshake, timed_out] = co_await (run() && limit());
  if (timed_out) co_return make_error("handshake timed out");
  co_return std::move(handshake);
}

// The host sends VERSION first in every session.
asio::awaitable<Result<std::string>> receive_version(Session& session) {
  ws::WsEvent event;
  for (;;) {
    event = co_await session.socket.read();
    auto* m = std::get_if<ws::WsMessage>(&event);
    if (!m) co_return ws::relay_error(event);
    if (!m->binary) continue;
    KIV_CO_TRY(Bytes plain, session.noise.receiver.decrypt(m->payload.span()));
    KIV_CO_TRY(Frame frame, decode_frame(plain));
    if (frame.kind != FrameKind::version) co_return make_error("host sent no version");
    co_return frame.payload.str();
  }
}

asio::awaitable<Status> reader(Session& session) {
  for (;;) {
    ws::WsEvent event = co_await session.socket.read();
    auto* m = std::get_if<ws::WsMessage>(&event);
    if (!m) co_return ws::relay_error(event);
    if (!m->binary) continue;
    KIV_CO_TRY(Bytes plain, session.noise.receiver.decrypt(m->payload.span()));
    KIV_CO_TRY(Frame frame, decode_frame(plain));
    auto it = session.streams.find(frame.stream_id);
    if (it == session.streams.end()) continue;  // a stream we already forgot
    auto stream = it->second;
    if (frame.kind == FrameKind::data) {
      if (stream->partial.size() + frame.payload.size() > kMaxIncomingMessage)
        co_return make_error("message from the host too large");
      stream->partial.insert(stream->partial.end(), frame.payload.data(), frame.payload.data() + frame.payload.size());
      if (!frame.fin()) continue;
      std::optional<Bytes> message(Bytes::adopt(std::exchange(stream->partial, {})));
      // Waits for room: back-pressure reaches the relay connection.
      (void)co_await send_or_wait(stream->messages, std::move(message));
    } else if (frame.kind == FrameKind::close) {
      stream->closed = true;
      session.streams.erase(it);
      std::optional<Bytes> end_of_stream;
      (void)co_await send_or_wait(stream->messages, std::move(end_of_stream));
    }
    // OPEN and VERSION are not for the client: ignored.
  }
}

// Frames already queued are taken without waiting: a wait that finds one
// ready still costs a trip through the event loop.
asio::awaitable<Status> writer(Session& session) {
  for (;;) {
    auto [ec, item] = co_await session.outbound.async_receive(asio::as_tuple(asio::use_awaitable));
    for (bool more = true; more;) {
      if (ec) co_return Ok{};
      if (!item) {
        KIV_CO_CHECK(co_await session.socket.ping());
      } else {
        KIV_CO_TRY(Bytes sealed, session.noise.sender.encrypt(item->span()));
        KIV_CO_CHECK(co_await session.socket.write(sealed.span(), true));
      }
      more = session.outbound.try_receive([&](error_code next_ec, std::optional<Bytes> next) {
        ec = next_ec;
        item = std::move(next);
      });
    }
  }
}

// Pings every 20 s through the writer, and ends the session once nothing
// has come from the relay for 60 s (dropping the connection ends the reader).
asio::awaitable<Status> keepalive(Session& session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_ping = std::chrono::steady_clock::now() + kKeepalive;
  for (;;) {
    timer.expires_at(std::min(next_ping, session.socket.last_received() + kIdleLimit));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || session.ended) co_return Ok{};
    auto now = std::chrono::steady_clock::now();
    if (now >= session.socket.last_received() + kIdleLimit)
      co_return make_error("relay connection idle for {}s", kIdleLimit.count());
    if (now >= next_ping) {
      next_ping += kKeepalive;
      // A full queue means frames are flowing anyway: skip this ping.
      (void)session.outbound.try_send(error_code{}, std::optional<Bytes>());
    }
  }
}

// The parts of opening and closing a stream that run on the session's
// executor. Plain functions rather than capturing lambdas: the coroutine frame
// then owns its arguments.
asio::awaitable<void> forget_stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> stream) {
  auto it = session->streams.find(stream->id);
  if (it != session->streams.end() && it->second == stream) session->streams.erase(it);
  co_return;
}

asio::awaitable<std::shared_ptr<StreamState>> register_stream(std::shared_ptr<Session> session) {
  if (session->ended) co_return nullptr;
  std::uint32_t id = session->next_stream++;
  auto stream = std::make_shared<StreamState>(session->serial, id);
  session->streams.emplace(id, stream);
  co_return stream;
}

RemoteStream make_stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> stream) {
  RemoteStream out;
  out.send = [session, stream](Bytes message) -> asio::awaitable<Status> {
    if (stream->closed) co_return make_error("stream closed");
    auto frames = data_frames(stream->id, message.span());
    for (std::size_t i = 0; i < frames.count(); ++i) {
      Bytes frame = frames.frame(i);
      KIV_CO_CHECK(co_await queue_frame(*session, std::move(frame)));
    }
    co_return Ok{};
  };
  out.receive = [stream]() -> asio::awaitable<std::optional<Bytes>> {
    // One already queued is taken without a trip through the event loop.
    error_code ec;
    std::optional<Bytes> message;
    const bool ready = stream->messages.try_receive([&](error_code e, std::optional<Bytes> m) {
      ec = e;
      message = std::move(m);
    });
    if (!ready) std::tie(ec, message) = co_await stream->messages.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !message) {
      stream->messages.close();  // later receives end at once too
      co_return std::nullopt;
    }
    co_return std::move(message);
  };
  out.close = [session, stream]() -> asio::awaitable<void> {
    stream->messages.close();
    if (stream->closed.exchange(true)) co_return;
    Bytes close = encode_frame(static_cast<std::uint8_t>(FrameKind::close), stream->id, 0, {});
    (void)co_await queue_frame(*session, std::move(close));
    // Forget it on the session's executor.
    auto forget = forget_stream(session, stream);
    co_await asio::co_spawn(session->serial, std::move(forget), asio::use_awaitable);
  };
  return out;
}

asio::awaitable<Result<RemoteStream>> open_stream(std::shared_ptr<Session> session, std::string path) {
  auto registering = register_stream(session);
  auto stream = co_await asio::co_spawn(session->serial, std::move(registering), asio::use_awaitable);
  if (!stream) co_return make_error("not connected to the host");
  Bytes open = encode_frame(static_cast<std::uint8_t>(FrameKind::open), stream->id, 0, as_bytes(path));
  auto sent = co_await queue_frame(*session, std::move(open));
  if (!sent) co_return make_error("not connected to the host");
  co_return make_stream(session, stream);
}

// Runs one part of a session; whichever part ends first ends the session.
asio::awaitable<Status> ended_by(std::shared_ptr<Session> session, asio::awaitable<Status> part) {
  auto r = co_await std::move(part);
  session->end();  // the other parts finish on their own from here
  co_return r;
}

asio::awaitable<Result<RemoteStream>> open_stream_if_alive(std::weak_ptr<Session> weak, std::string path) {
  auto session = weak.lock();
  if (!session) co_return make_error("not connected to the host");
  auto opening = open_stream(std::move(session), std::move(path));
  co_return co_await std::move(opening);
}

}  // namespace

asio::awaitable<Status> run_session(const SessionTarget& target,
                                    std::function<void(std::shared_ptr<const RemoteLink>)> connected) {
  auto serial = co_await asio::this_coro::executor;
  const auto scope = log::Scope("kiv_client::session").with("host", target.host.name);
  KIV_CO_TRY(boost::urls::url url,
             endpoint_url(target.host.relay_url, "/v1/ch/" + target.host.routing_id + "?role=client", true));
  auto opened = co_await ws::open_websocket(url, target.proxy);
  if (!opened) co_return wrap(std::move(opened).error(), "connect relay");
  ws::WebSocket socket = std::move(*opened);
  log::info(scope, "connected to relay, waiting for host");
  KIV_CO_CHECK(co_await wait_for_host(socket));
  KIV_CO_TRY(noise::NoiseSession noise, co_await timed_handshake(socket, target));

  auto session = std::make_shared<Session>(serial, std::move(socket), std::move(noise));
  auto version = co_await receive_version(*session);
  if (!version) {
    session->end();
    co_return std::move(version).error();
  }
  auto link = std::make_shared<RemoteLink>();
  link->version_json = std::move(*version);
  link->open_stream = [weak = std::weak_ptr<Session>(session)](std::string path) {
    return open_stream_if_alive(weak, std::move(path));
  };
  connected(link);

  auto reading = ended_by(session, reader(*session));
  auto writing = ended_by(session, writer(*session));
  auto keeping = ended_by(session, keepalive(*session));
  auto all = std::move(reading) || std::move(writing) || std::move(keeping);
  auto outcome = co_await std::move(all);
  session->end();
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  if (outcome.index() == 1) co_return std::get<1>(std::move(outcome));
  co_return std::get<2>(std::move(outcome));
}

}  // namespace kiv::client
