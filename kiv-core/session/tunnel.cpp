// The relay session phases: waiting for the peer, the timed handshake, and the
// tunnel's reader and writer.
//
// A WebSocket read is never cancelled while the connection is still wanted:
// a read cut off half-way leaves the connection unusable. So a read is only
// raced against events that end the phase (idle limit, handshake limit, the
// other tunnel half ending), and keepalive pings run beside the read, never
// instead of it. Whatever ends a phase for good drops the connection on the
// spot, so the operations still in the race (a read, a write to a relay that
// stopped reading) finish at once whether or not they honour cancellation.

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
#include "net/setup_deadline.hpp"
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

// Traffic the reader chose not to read: while it waits for room in the
// inbound queue, silence from the relay is ours, not the relay's.
struct ReaderHold {
  bool held = false;
  Clock::time_point released{};
};

// Returns once nothing has been received for `limit` since max(since, the last
// item received, the end of the reader's last hold), never while the reader
// is held; re-arms itself while traffic keeps arriving.
asio::awaitable<void> idle_reached(const ws::WebSocket& socket, Clock::time_point since,
                                   std::chrono::milliseconds limit, const ReaderHold* hold = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto deadline = std::max(since, socket.last_received()) + limit;
    if (hold) {
      if (hold->held) deadline = Clock::now() + limit;
      deadline = std::max(deadline, hold->released + limit);
    }
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Fails once a write (message, ping or close) has waited `limit` to go out:
// the relay has stopped reading, and nothing else would notice while it
// still sends.
asio::awaitable<Status> write_stalled(const ws::WebSocket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto since = socket.write_pending_since();
    if (since && Clock::now() >= *since + limit)
      co_return make_error("relay not reading: a write waited {}", net::duration_text(limit));
    timer.expires_at(since ? *since + limit : Clock::now() + limit);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Awaits one branch of a race and drops the connection as soon as it is
// over: the branch has ended the phase.
asio::awaitable<Status> then_drop(ws::WebSocket& socket, asio::awaitable<Status> branch) {
  Status outcome = co_await std::move(branch);
  socket.drop();
  co_return outcome;
}

// How a phase that failed is reported: a close frame the relay sent wins
// over whatever the transport said after it.
Status settle(const ws::WebSocket& socket, Status outcome) {
  if (outcome) return outcome;
  if (auto closed = socket.received_close()) return ws::relay_error(ws::WsEvent{*closed});
  return outcome;
}

// The event wrapped in a type that is not a variant: racing a variant with
// `||` would flatten its alternatives into the race's result.
asio::awaitable<std::optional<ws::WsEvent>> read_event(ws::WebSocket& socket) { co_return co_await socket.read(); }

asio::awaitable<Status> idle_then_error(const ws::WebSocket& socket, Clock::time_point since,
                                        const TunnelTimings& timings, const ReaderHold* hold = nullptr) {
  co_await idle_reached(socket, since, timings.idle_limit, hold);
  co_return idle_error(timings);
}

// The next relay item, or the idle error (the connection then dropped).
asio::awaitable<Result<ws::WsEvent>> read_or_idle(ws::WebSocket& socket, Clock::time_point since,
                                                  const TunnelTimings& timings) {
  auto outcome = co_await (read_event(socket) || then_drop(socket, idle_then_error(socket, since, timings)));
  if (auto* event = std::get_if<0>(&outcome)) co_return std::move(**event);
  co_return std::get<1>(std::move(outcome)).error();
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
    KIV_CO_CHECK(co_await socket.ping());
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

// How the connection ended, for a view read that brought no message.
ws::WsEvent end_of(ws::WsViewEvent&& event) {
  if (auto* closed = std::get_if<ws::WsClosed>(&event)) return std::move(*closed);
  if (auto* failed = std::get_if<ws::WsFailed>(&event)) return std::move(*failed);
  return ws::WsEnded{};
}

asio::awaitable<Status> tunnel_reader(ws::WebSocket& socket, noise::NoiseReceiver& receiver,
                                      QueueSender<Frame>& inbound, ReaderHold& hold) {
  for (;;) {
    // Decrypted straight from the read buffer: the ciphertext is never copied.
    ws::WsViewEvent event = co_await socket.read_view();
    auto* message = std::get_if<ws::WsView>(&event);
    if (!message) {
      // The relay answering the close our writer sent ends the tunnel as the writer does.
      if (socket.close_sent() && std::holds_alternative<ws::WsClosed>(event)) co_return Ok{};
      co_return ws::relay_error(end_of(std::move(event)));
    }
    if (!message->binary) continue;
    KIV_CO_TRY(Bytes plaintext, receiver.decrypt(message->payload));
    KIV_CO_TRY(Frame frame, decode_frame(plaintext));
    if (inbound.try_send_from(frame)) continue;
    // Back-pressure: nothing more is read while the dispatcher is behind.
    hold.held = true;
    const bool delivered = co_await inbound.send(std::move(frame));
    hold.held = false;
    hold.released = Clock::now();
    if (!delivered) co_return Ok{};
  }
}

// Encrypts and writes `first` and then every frame already waiting. Each is
// encrypted straight into the place its message takes in what waits to be
// sent: no buffer of its own and no copy.
asio::awaitable<Status> write_batch(ws::WebSocket& socket, noise::NoiseSender& sender,
                                    QueueReceiver<Bytes>& outbound, Bytes first) {
  Bytes frame = std::move(first);
  for (;;) {
    std::optional<Status> sealed;  // set once the message has been encrypted in its place
    auto seal = [&](std::span<std::uint8_t> place) { sealed = sender.seal(frame.span(), place); };
    KIV_CO_CHECK(co_await socket.write_filled(frame.size() + noise::kTagSize, seal));
    if (!sealed) co_return make_error("tunnel: message written without being encrypted");
    KIV_CO_CHECK(std::move(*sealed));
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
    Received<Bytes> received = outbound.try_recv();
    if (received.state == Received<Bytes>::State::nothing) received = co_await outbound.receive();
    if (received.closed()) {
      // Every sender is gone: say goodbye (the close waits a bounded time
      // for the relay's answer), whatever happens to it.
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
    // Reaching "ready" keeps the connection; every other end drops it.
    auto outcome = co_await (read_until_ready(socket, since, timings) ||
                             then_drop(socket, pings_until_failure(socket, timings.keepalive)) ||
                             then_drop(socket, write_stalled(socket, timings.write_limit)));
    Status status = std::visit([](Status& s) { return std::move(s); }, outcome);
    if (!status) socket.drop();
    co_return settle(socket, std::move(status));
  } catch (...) {
    socket.drop();
    co_return exception_error(std::current_exception(), "wait for peer");
  }
}

asio::awaitable<Result<noise::NoiseSession>> timed_handshake(ws::WebSocket& socket, const Key32& local_private,
                                                             const Key32& remote_public, bool initiator,
                                                             const TunnelTimings& timings) {
  try {
    MessageChannel channel = message_channel(socket);
    asio::steady_timer limit(co_await asio::this_coro::executor, timings.handshake_limit);
    auto out_of_time = [&]() -> asio::awaitable<Status> {
      co_await limit.async_wait(asio::use_awaitable);
      co_return make_error("handshake timed out");
    };
    auto outcome = co_await (noise::handshake(channel, local_private, remote_public, initiator) ||
                             then_drop(socket, out_of_time()));
    if (auto* result = std::get_if<0>(&outcome)) {
      if (!*result) socket.drop();
      co_return std::move(*result);
    }
    co_return std::get<1>(std::move(outcome)).error();
  } catch (...) {
    socket.drop();
    co_return exception_error(std::current_exception(), "handshake");
  }
}

asio::awaitable<Status> run_tunnel(ws::WebSocket socket, noise::NoiseSender sender, noise::NoiseReceiver receiver,
                                   QueueReceiver<Bytes> outbound, QueueSender<Frame> inbound,
                                   TunnelTimings timings) {
  try {
    ReaderHold hold;
    const auto since = Clock::now();
    auto outcome = co_await (then_drop(socket, tunnel_reader(socket, receiver, inbound, hold)) ||
                             then_drop(socket, tunnel_writer(socket, sender, outbound)) ||
                             then_drop(socket, pings_until_failure(socket, timings.keepalive)) ||
                             then_drop(socket, idle_then_error(socket, since, timings, &hold)) ||
                             then_drop(socket, write_stalled(socket, timings.write_limit)));
    Status status = std::visit([](Status& s) { return std::move(s); }, outcome);
    co_return settle(socket, std::move(status));
  } catch (...) {
    socket.drop();
    co_return exception_error(std::current_exception(), "tunnel");
  }
}

}  // namespace kiv
