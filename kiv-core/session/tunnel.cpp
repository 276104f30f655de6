// The relay session phases: waiting for the peer, the timed handshake, and the
// tunnel's reader and writer.
//
// A WebSocket read is never cancelled while the connection is still wanted:
// a Beast read cut off half-way leaves the stream unusable. So a read is only
// raced against events that end the phase (idle limit, handshake limit, the
// other tunnel half ending), and keepalive pings run beside the read, never
// instead of it.

#include "session/tunnel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <variant>

#include "net/msg.hpp"
#include "net/relay_protocol.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace kiv {
namespace {

Error idle_error(const TunnelTimings& timings) {
  return make_error("relay connection idle for {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(timings.idle_limit).count());
}

// Returns once nothing has been received for `limit` since max(since, the last
// item received); re-arms itself while traffic keeps arriving.
asio::awaitable<void> idle_reached(const ws::WebSocket& socket, Clock::time_point since,
                                   std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto deadline = std::max(since, socket.last_received()) + limit;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The event wrapped in a type that is not a variant: racing a variant with
// `||` would flatten its alternatives into the race's result.
asio::awaitable<std::optional<ws::WsEvent>> read_event(ws::WebSocket& socket) { co_return co_await socket.read(); }

// The next relay item, or the idle error. The read is cancelled only when the
// idle limit has been reached, which ends the phase anyway.
asio::awaitable<Result<ws::WsEvent>> read_or_idle(ws::WebSocket& socket, Clock::time_point since,
                                                  const TunnelTimings& timings) {
  auto outcome = co_await (read_event(socket) || idle_reached(socket, since, timings.idle_limit));
  if (auto* event = std::get_if<0>(&outcome)) co_return std::move(**event);
  co_return idle_error(timings);
}

// A ping that runs to its end even if the waiting task is cancelled, so that a
// phase ending during a ping never leaves half a control frame on the wire.
asio::awaitable<Status> whole_ping(ws::WebSocket& socket) {
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, socket.ping(),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Periodic schedule: first tick one period after creation; ticks missed while
// the owner was busy fire at once, one after another, until caught up.
struct Keepalive {
  Keepalive(const asio::any_io_executor& ex, std::chrono::milliseconds period)
      : timer(ex), period(period), next(Clock::now() + period) {
    timer.expires_at(next);
  }
  void ticked() {
    next += period;
    timer.expires_at(next);
  }
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  Clock::time_point next;
};

asio::awaitable<Status> pings_until_failure(ws::WebSocket& socket, std::chrono::milliseconds period) {
  Keepalive keepalive(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await keepalive.timer.async_wait(asio::use_awaitable);
    keepalive.ticked();
    KIV_CO_CHECK(co_await whole_ping(socket));
  }
}

asio::awaitable<Status> read_until_ready(ws::WebSocket& socket, Clock::time_point since,
                                         const TunnelTimings& timings) {
  for (;;) {
    KIV_CO_TRY(ws::WsEvent event, co_await read_or_idle(socket, since, timings));
    auto* message = std::get_if<ws::WsMessage>(&event);
    if (!message) co_return ws::relay_error(event);
    if (!message->binary && message->payload.view() == relay_protocol::kReadyNotice) co_return Ok{};
    // Other notices and stray binary messages are not for us.
  }
}

asio::awaitable<Status> tunnel_reader(ws::WebSocket& socket, noise::NoiseReceiver& receiver,
                                      QueueSender<Frame>& inbound) {
  for (;;) {
    ws::WsEvent event = co_await socket.read();
    auto* message = std::get_if<ws::WsMessage>(&event);
    if (!message) co_return ws::relay_error(event);
    if (!message->binary) continue;
    KIV_CO_TRY(Bytes plaintext, receiver.decrypt(message->payload.span()));
    KIV_CO_TRY(Frame frame, decode_frame(plaintext));
    // Back-pressure: nothing more is read while the dispatcher is behind.
    if (!co_await inbound.send(std::move(frame))) co_return Ok{};
  }
}

// Races the whole tunnel rather than each read: one timer for the tunnel's
// life instead of one per message.
asio::awaitable<Status> tunnel_idle(const ws::WebSocket& socket, const TunnelTimings& timings) {
  co_await idle_reached(socket, Clock::now(), timings.idle_limit);
  co_return idle_error(timings);
}

// Encrypts and writes `first` and then every frame already waiting.
asio::awaitable<Status> write_batch(ws::WebSocket& socket, noise::NoiseSender& sender,
                                    QueueReceiver<Bytes>& outbound, Bytes first) {
  Bytes frame = std::move(first);
  for (;;) {
    KIV_CO_TRY(Bytes ciphertext, sender.encrypt(frame.span()));
    KIV_CO_CHECK(co_await socket.write(ciphertext.span(), true));
    auto more = outbound.try_recv();
    if (!more.has_item()) co_return Ok{};  // empty for now, or closed: the main loop sees which
    frame = std::move(*more.value);
  }
}

// Keepalive pings run as a task of their own beside this one (the WebSocket
// takes a ping while a message is being written), so that waiting for the
// next frame is a plain queue receive rather than a race against a timer.
asio::awaitable<Status> tunnel_writer(ws::WebSocket& socket, noise::NoiseSender& sender,
                                      QueueReceiver<Bytes>& outbound) {
  for (;;) {
    auto received = co_await outbound.receive();
    if (received.closed()) {
      // Every sender is gone: say goodbye, whatever happens to it.
      (void)co_await socket.close(std::nullopt);
      co_return Ok{};
    }
    if (received.has_item()) KIV_CO_CHECK(co_await write_batch(socket, sender, outbound, std::move(*received.value)));
  }
}

Error exception_error(std::exception_ptr e, const char* what) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return make_error("{}: {}", what, ex.what());
  } catch (...) {
    return make_error("{}: unknown failure", what);
  }
}

}  // namespace

asio::awaitable<Status> wait_for_peer(ws::WebSocket& socket, const TunnelTimings& timings) {
  try {
    const auto since = Clock::now();
    auto outcome =
        co_await (read_until_ready(socket, since, timings) || pings_until_failure(socket, timings.keepalive));
    co_return std::visit([](Status& s) { return std::move(s); }, outcome);
  } catch (...) {
    co_return exception_error(std::current_exception(), "wait for peer");
  }
}

asio::awaitable<Result<noise::NoiseSession>> timed_handshake(ws::WebSocket& socket, const Key32& local_private,
                                                             const Key32& remote_public, bool initiator,
                                                             const TunnelTimings& timings) {
  try {
    MessageChannel channel = message_channel(socket);
    asio::steady_timer limit(co_await asio::this_coro::executor, timings.handshake_limit);
    auto outcome = co_await (noise::handshake(channel, local_private, remote_public, initiator) ||
                             limit.async_wait(asio::use_awaitable));
    if (auto* result = std::get_if<0>(&outcome)) co_return std::move(*result);
    co_return make_error("handshake timed out");
  } catch (...) {
    co_return exception_error(std::current_exception(), "handshake");
  }
}

asio::awaitable<Status> run_tunnel(ws::WebSocket socket, noise::NoiseSender sender, noise::NoiseReceiver receiver,
                                   QueueReceiver<Bytes> outbound, QueueSender<Frame> inbound,
                                   TunnelTimings timings) {
  try {
    auto outcome = co_await (tunnel_reader(socket, receiver, inbound) || tunnel_writer(socket, sender, outbound) ||
                             pings_until_failure(socket, timings.keepalive) || tunnel_idle(socket, timings));
    co_return std::visit([](Status& s) { return std::move(s); }, outcome);
  } catch (...) {
    co_return exception_error(std::current_exception(), "tunnel");
  }
}

}  // namespace kiv
