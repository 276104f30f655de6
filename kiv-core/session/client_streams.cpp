// Streams over the client session. One task (the session's) reads the host's
// events and hands each stream's messages to that stream's queue; local
// connections send frames straight to the tunnel's queue. The stream table
// lives on the session's serial executor: local connections on other
// executors open and forget streams by running a short task there.

#include "session/client_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <unordered_map>

#include "base/held_message.hpp"
#include "base/queue.hpp"
#include "session/client_session.hpp"
#include "session/frame.hpp"

namespace asio = boost::asio;

// GCC 12 wrongly reports the coroutine frame's own operator new/delete pair
// as mismatched in some coroutines (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kiv {
namespace {

struct StreamState {
  std::uint32_t id = 0;
  QueueReceiver<HeldMessage> messages;  // the local reader's end
  // What that queue holds: the session's reader adds, the local reader takes.
  std::shared_ptr<HeldTotals> held = std::make_shared<HeldTotals>();
  std::atomic<bool> closed{false};  // CLOSE sent or received
};

struct Streams {
  asio::any_io_executor serial;
  QueueSender<Bytes> frames;  // to the tunnel writer
  ClientStreamLimits limits;
  log::Scope scope{"kiv_client::session"};
  struct Entry {
    QueueSender<HeldMessage> messages;
    std::shared_ptr<StreamState> state;
  };
  std::unordered_map<std::uint32_t, Entry> table;  // serial executor only
  std::uint32_t next_stream = 1;
  bool ended = false;

  // Dropping the table's senders ends every stream's queue behind the
  // messages already in it, so a local reader still gets those.
  void end() {
    ended = true;
    frames.reset();
    table.clear();
  }
};

// Throughout this file values handed to a co_await live in named locals:
// GCC 12 destroys some temporaries of a co_await expression twice.

// Plain functions rather than capturing lambdas: the coroutine frame then
// owns its arguments.
asio::awaitable<std::shared_ptr<StreamState>> register_stream(std::shared_ptr<Streams> streams) {
  if (streams->ended) co_return nullptr;
  auto state = std::make_shared<StreamState>();
  state->id = streams->next_stream++;
  // Never full while the stream is open: deliver_events stops at the same count.
  auto queue = make_queue<HeldMessage>(streams->serial, streams->limits.messages);
  state->messages = std::move(queue.receiver);
  streams->table.emplace(state->id, Streams::Entry{std::move(queue.sender), state});
  co_return state;
}

asio::awaitable<void> forget_stream(std::shared_ptr<Streams> streams, std::shared_ptr<StreamState> state) {
  auto it = streams->table.find(state->id);
  if (it != streams->table.end() && it->second.state == state) streams->table.erase(it);
  co_return;
}

RemoteStream make_stream(std::shared_ptr<Streams> streams, QueueSender<Bytes> frames,
                         std::shared_ptr<StreamState> state) {
  RemoteStream out;
  out.send = [frames, state](Bytes message) -> asio::awaitable<Status> {
    if (state->closed) co_return make_error("stream closed");
    co_return co_await queue_message(frames, state->id, message);
  };
  out.receive = [state]() -> asio::awaitable<std::optional<Bytes>> {
    Received<HeldMessage> got = state->messages.try_recv();
    if (got.state == Received<HeldMessage>::State::nothing) got = co_await state->messages.receive();
    if (!got.has_item()) co_return std::nullopt;
    co_return std::move(*got.value).take();
  };
  out.try_send = [frames, state](Bytes& message) {
    if (state->closed) return false;  // send() says why
    auto pieces = data_frames(state->id, message.span());
    if (pieces.count() != 1) return false;  // all or nothing: send() takes it in parts
    Bytes frame = pieces.frame(0);
    return frames.try_send_from(frame);
  };
  out.try_receive = [state]() -> std::optional<Bytes> {
    Received<HeldMessage> got = state->messages.try_recv();
    if (!got.has_item()) return std::nullopt;  // the end too: receive() reports it
    return std::move(*got.value).take();
  };
  out.close = [streams, frames, state]() -> asio::awaitable<void> {
    state->messages.shut();
    if (state->closed.exchange(true)) co_return;
    Bytes close = close_frame(state->id);
    (void)co_await queue_frame(frames, std::move(close));
    auto forget = forget_stream(streams, state);
    co_await asio::co_spawn(streams->serial, std::move(forget), asio::use_awaitable);
  };
  return out;
}

asio::awaitable<Result<RemoteStream>> open_stream(std::weak_ptr<Streams> weak, std::string path) {
  auto streams = weak.lock();
  if (!streams) co_return make_error("not connected to the host");
  QueueSender<Bytes> frames = streams->frames;
  auto registering = register_stream(streams);
  auto state = co_await asio::co_spawn(streams->serial, std::move(registering), asio::use_awaitable);
  if (!state) co_return make_error("not connected to the host");
  Bytes open = encode_frame(static_cast<std::uint8_t>(FrameKind::open), state->id, 0, as_bytes(path));
  auto sent = co_await queue_frame(frames, std::move(open));
  if (!sent) co_return make_error("not connected to the host");
  co_return make_stream(std::move(streams), std::move(frames), std::move(state));
}

// Whether one more message holding `size` bytes may wait for a local reader
// that already has `held` waiting.
bool has_room(const HeldTotals& held, const ClientStreamLimits& limits, std::size_t size) {
  const std::size_t messages = held.messages;
  if (messages == 0) return true;
  return messages < limits.messages && held.bytes + size <= limits.bytes;
}

// Hands each event to its stream without ever waiting on a stream: one local
// reader that stops taking messages must not hold back the others (nor let
// the session go idle), so its stream is closed once it holds too much.
asio::awaitable<Status> deliver_events(ClientSession& session, Streams& streams) {
  // Data for a stream already forgotten here is not put together at all.
  session.set_stream_filter([&streams](std::uint32_t id) { return streams.table.contains(id); });
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) co_return std::move(event).error();
    auto it = streams.table.find(event->stream_id);
    if (it == streams.table.end()) continue;  // a stream already forgotten
    if (event->closed) {
      it->second.state->closed = true;
      streams.table.erase(it);
      continue;
    }
    std::shared_ptr<StreamState> state = it->second.state;
    if (state->closed) {
      // Closed locally: that close forgets the stream itself.
      streams.table.erase(it);
      continue;
    }
    if (!has_room(*state->held, streams.limits, event->held)) {
      log::warn(streams.scope.with("stream", state->id),
                "local reader is not keeping up ({} messages, {} bytes waiting); closing stream",
                state->held->messages.load(), state->held->bytes.load());
      // Dropping the sender ends the reader's queue behind what it holds.
      streams.table.erase(it);
      if (!state->closed.exchange(true)) {
        const std::uint32_t id = state->id;
        (void)co_await session.close_stream(id);
      }
      continue;
    }
    HeldMessage message(std::move(event->message), state->held, event->held);
    // Ids are never reused, so a stream whose local reader has gone is simply
    // forgotten. (The count checked above keeps the queue from being full.)
    if (!it->second.messages.try_send(std::move(message))) streams.table.erase(it);
  }
}

}  // namespace

asio::awaitable<Status> run_client_session(const HostTarget& target,
                                           std::function<void(std::shared_ptr<const RemoteLink>)> connected,
                                           TunnelTimings timings, log::Scope log_scope, ClientStreamLimits limits) {
  auto connecting = connect_client_session(target.relay_url, target.routing_id, target.own_private,
                                           target.host_public, target.proxy, timings, log_scope);
  auto session = co_await std::move(connecting);
  if (!session) co_return std::move(session).error();

  auto streams = std::make_shared<Streams>();
  streams->serial = co_await asio::this_coro::executor;
  streams->frames = session->frame_sender();
  streams->limits = limits;
  streams->scope = log_scope;
  auto link = std::make_shared<RemoteLink>();
  link->version_json = session->version();
  link->open_stream = [weak = std::weak_ptr<Streams>(streams)](std::string path) {
    return open_stream(weak, std::move(path));
  };
  connected(std::move(link));

  // A caller ends the session on purpose by cancelling this task. Cancelled
  // while waiting for the host's next frame, that wait just ends; cancelled
  // at any other moment, the task's next wait throws. Either way the streams
  // and the tunnel end here, as they do when the host goes away.
  Status outcome = Ok{};
  try {
    auto delivering = deliver_events(*session, *streams);
    outcome = co_await std::move(delivering);
  } catch (const std::exception& e) {
    outcome = make_error("session stopped: {}", e.what());
  }
  streams->end();
  session->close();
  co_return outcome;
}

}  // namespace kiv
