// Stream table, message reassembly and bridge start-up for one session.

#include "dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/event_loops.hpp"
#include "session/reassembly.hpp"

namespace asio = boost::asio;

namespace kiv::host {
namespace {

// The executor underneath any strands, so that a bridge that needs a strand
// gets one of its own instead of one nested inside the session's.
asio::any_io_executor unwrap_strands(asio::any_io_executor ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unwrap_strands(s->get_inner_executor());
  return ex;
}

struct OpenStream {
  QueueSender<HeldMessage> messages;
  std::uint64_t generation;
};

struct Dispatcher {
  QueueSender<Bytes> outbound;
  std::shared_ptr<const BrowserEndpoint> endpoint;
  BridgeStarter start_bridge;
  log::Scope scope;
  SessionLimits limits;
  QueueSender<StreamEnded> ended;
  std::unordered_map<std::uint32_t, OpenStream> streams;
  Reassembly reassembly;
  // Whole messages made here and not yet written out by their bridges,
  // wherever they are (queued, here while a full queue holds the dispatcher
  // back, or with a bridge writing them to the browser).
  std::shared_ptr<HeldTotals> queued;
  std::uint64_t next_generation = 1;
  asio::any_io_executor executor;

  asio::awaitable<void> send_close(std::uint32_t id) {
    Bytes close = close_frame(id);
    (void)co_await outbound.send(std::move(close));
  }

  asio::awaitable<void> open(std::uint32_t id) {
    // A duplicate OPEN replaces a stream rather than adding one.
    if (streams.size() >= limits.streams && !streams.contains(id)) {
      log::warn(scope.with("stream", id), "session already has {} open streams; refusing stream", streams.size());
      co_await send_close(id);
      co_return;
    }
    auto queue = make_queue<HeldMessage>(executor, kStreamQueueCapacity);
    const std::uint64_t generation = next_generation++;
    auto [it, inserted] = streams.insert_or_assign(id, OpenStream{std::move(queue.sender), generation});
    (void)it;
    // Replacing the entry dropped the old stream's sender: its bridge sees
    // its queue end once drained.
    if (!inserted) log::warn(scope.with("stream", id), "duplicate OPEN; replacing stream");
    reassembly.forget(id);
    start_bridge(StreamInterface{id, generation, endpoint, std::move(queue.receiver), outbound, ended,
                                 scope.with("stream", id)});
  }

  void forget(std::uint32_t id) {
    streams.erase(id);
    reassembly.forget(id);
  }

  // What is left of a DATA frame once everything that needs no waiting is
  // done: a CLOSE for its stream, or a message its bridge had no room for.
  struct Leftover {
    std::uint32_t id = 0;
    bool close = false;
    std::optional<HeldMessage> message;
    QueueSender<HeldMessage> to_bridge;
    std::uint64_t generation = 0;
    bool empty() const { return !close && !message; }
  };

  // Not a coroutine: it runs for every message a client sends, and most of
  // them go straight into their bridge's queue.
  Leftover take_data(const Frame& frame) {
    const std::uint32_t id = frame.stream_id;
    auto stream = streams.find(id);
    if (stream == streams.end()) return {};  // unknown stream
    const std::size_t held = counted();
    const std::size_t budget = held < limits.held_bytes ? limits.held_bytes - held : 0;
    WholeMessage message;
    const auto outcome = reassembly.add(frame, message, budget);
    if (outcome == Reassembly::Outcome::partial) return {};
    if (outcome == Reassembly::Outcome::over_budget) {
      log::warn(scope.with("stream", id), "session holds {} bytes; {} more would pass {}; closing stream", held,
                reassembly.growth(frame), limits.held_bytes);
      forget(id);
      return {.id = id, .close = true};
    }
    if (outcome == Reassembly::Outcome::too_large) {
      log::warn(scope.with("stream", id), "inbound message exceeds 64 MiB; closing stream");
      forget(id);
      return {.id = id, .close = true};
    }
    HeldMessage counted_message(std::move(message.bytes), queued, message.held);
    if (stream->second.messages.try_send_from(counted_message)) return {};
    return {.id = id, .message = std::move(counted_message), .to_bridge = stream->second.messages,
            .generation = stream->second.generation};
  }

  std::size_t counted() const { return reassembly.held + queued->bytes; }

  SessionHeld held_now() const {
    SessionHeld now{.counted = counted(), .whole = queued->bytes, .streams = streams.size()};
    for (const auto& [id, buffer] : reassembly.partial) now.partial_capacity += buffer.capacity();
    return now;
  }

  asio::awaitable<void> finish(Leftover left) {
    if (left.close) {
      co_await send_close(left.id);
      co_return;
    }
    if (!co_await left.to_bridge.send(std::move(*left.message))) {
      // The bridge has gone; it told the client itself if it had to.
      auto now = streams.find(left.id);
      if (now != streams.end() && now->second.generation == left.generation) forget(left.id);
    }
  }

  // OPEN and CLOSE; DATA goes through take_data. If-statements rather than a
  // switch: clang 14 runs the destructors of a case's temporaries on other
  // cases' paths through a coroutine.
  asio::awaitable<void> handle(const Frame& frame) {
    if (frame.kind == FrameKind::open) {
      co_await open(frame.stream_id);
    } else if (frame.kind == FrameKind::close) {
      forget(frame.stream_id);
    }
    // VERSION from a client means nothing.
  }

  void stream_ended(const StreamEnded& notice) {
    auto stream = streams.find(notice.stream_id);
    // A notice from a bridge that a duplicate OPEN replaced leaves the
    // replacement alone.
    if (stream == streams.end() || stream->second.generation != notice.generation) return;
    forget(notice.stream_id);
  }
};

}  // namespace

BridgeStarter spawn_bridges(asio::any_io_executor executor) {
  return [base = unwrap_strands(std::move(executor))](StreamInterface stream) {
    asio::co_spawn(serial_executor(base), bridge_stream(std::move(stream)), asio::detached);
  };
}

asio::awaitable<void> dispatch_streams(QueueReceiver<Frame> inbound, QueueSender<Bytes> outbound,
                                       std::shared_ptr<const BrowserEndpoint> endpoint, BridgeStarter start_bridge,
                                       log::Scope log_scope, SessionLimits limits, HeldWatch watch) {
  auto executor = co_await asio::this_coro::executor;
  auto notices = make_unbounded_queue<StreamEnded>(executor);
  Dispatcher d{std::move(outbound), std::move(endpoint), std::move(start_bridge), std::move(log_scope), limits,
               std::move(notices.sender), {}, {}, std::make_shared<HeldTotals>(), 1, executor};
  for (;;) {
    Received<Frame> got = inbound.try_recv();
    if (got.state == Received<Frame>::State::nothing) got = co_await inbound.receive();
    // Bridges' end notices only tidy the stream table, so they are taken
    // before each frame rather than raced against the next one: waiting on
    // one queue costs one hand-over per frame instead of two.
    for (auto notice = notices.receiver.try_recv(); notice.has_item(); notice = notices.receiver.try_recv()) {
      d.stream_ended(*notice.value);
    }
    if (got.closed()) co_return;
    if (!got.has_item()) continue;
    // DATA, by far the most common, without a coroutine frame unless it has to wait.
    if (got.value->kind == FrameKind::data) {
      Dispatcher::Leftover left = d.take_data(*got.value);
      if (!left.empty()) co_await d.finish(std::move(left));
    } else {
      co_await d.handle(*got.value);
    }
    if (watch) watch(d.held_now());
  }
}

}  // namespace kiv::host
