// The stream bridge: client messages to the browser's DevTools WebSocket and
// browser messages back as DATA frames.
//
// The browser connection is read by a small companion task that puts each
// DATA frame straight on the session's outbound queue, so a read is always in
// flight while the bridge writes a client message to the browser; a read is
// never cancelled. When the companion ends it records why and cuts short the
// bridge's wait for the next client message. The bridge waits for the
// companion to finish before it lets the connection go.
//
// Browser messages are read straight into frame buffers, one frame at a time,
// and each frame goes out as soon as it is full and the next byte is in: a
// message of many megabytes is never held whole, and its first frames are on
// their way to the client while the rest is still arriving.

#include "bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include "session/frame.hpp"
#include "session/reassembly.hpp"
#include "base/utf8.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv::host {
namespace {

// How long a browser gets to answer our close frame before the connection is
// simply dropped.
constexpr std::chrono::seconds kCloseGrace{10};
// What a DATA frame for a browser message starts with (see BrowserFramer::begin).
constexpr std::size_t kFirstFramePart = 4096;

// Cuts browser messages into DATA frames as they arrive. A full frame goes
// out only once a byte beyond it has arrived or the message is known to end:
// a message that ends exactly on a frame boundary must carry FIN on its last
// full frame, not on an extra empty one, and the WebSocket layer may report
// that end only with a later, empty piece (an empty final fragment).
struct BrowserFramer {
  std::uint32_t stream_id;
  // The byte read past the previous full frame: the start of the next one.
  std::optional<std::uint8_t> carried;
  bool carried_last = false;  // that byte ended its message

  UniqueBytes frame{0};
  std::size_t filled = 0;
  bool last = false;

  // Starts the next frame, with the byte carried over, if any. Most browser
  // messages are small: the frame starts small and grows to its full size
  // only when a message fills it, so that a small one costs neither a 64 KiB
  // allocation nor, with it, the allocator's sweep of its free small blocks.
  void begin() {
    frame = UniqueBytes(kFrameHeaderSize + kFirstFramePart);
    filled = 0;
    last = false;
    if (carried) {
      frame.data()[kFrameHeaderSize] = *carried;
      filled = 1;
      last = carried_last;
      carried.reset();
    }
  }
  bool wants_more() const { return filled <= kMaxFramePayload && !last; }
  std::span<std::uint8_t> room() {
    if (kFrameHeaderSize + filled == frame.size()) {
      UniqueBytes full(kFrameHeaderSize + kMaxFramePayload + 1);
      std::memcpy(full.data(), frame.data(), frame.size());
      frame = std::move(full);
    }
    return frame.span().subspan(kFrameHeaderSize + filled);
  }
  void add(const ws::WsPiece& piece) {
    filled += piece.size;
    last = piece.last;
  }
  // The full frame, or the rest of the message with FIN.
  Bytes take() {
    if (filled > kMaxFramePayload) {  // the message goes on past this frame
      carried = frame.data()[kFrameHeaderSize + kMaxFramePayload];
      carried_last = last;
      filled = kMaxFramePayload;
      last = false;
    }
    write_frame_header(frame.data(), static_cast<std::uint8_t>(FrameKind::data), stream_id, last ? kFlagFin : 0);
    frame.truncate(kFrameHeaderSize + filled);
    return std::move(frame).freeze();
  }
};

// How one round of the pump turned out.
enum class Step { go_on, end_client_side, end_browser_side, end_session_gone };

// Shared by the bridge and its browser reader; both run on the bridge's serial executor.
struct ReaderState {
  std::optional<Step> end;            // why the reader stopped, once it has
  bool forward = true;                // false once the bridge is ending: frames are dropped
  bool bridge_waiting = false;        // the bridge is waiting for a client message
  asio::cancellation_signal wake;     // cuts that wait short
};

// Shares ownership of the connection, so it stays valid even if the bridge
// itself were torn down while a read is in flight. `done` goes away with this
// task: the bridge's wait for it ends then.
asio::awaitable<void> read_browser(std::shared_ptr<ws::WebSocket> socket, std::uint32_t stream_id,
                                   QueueSender<Bytes> outbound, std::shared_ptr<ReaderState> state,
                                   QueueSender<std::monostate> done) {
  (void)done;  // never sent to: the queue ends when this task does
  Step end = Step::end_browser_side;  // closed (and answered by the WebSocket layer), ended or failed
  BrowserFramer framer{stream_id};
  // The frame is filled right here rather than in a function of its own:
  // this runs for every message the browser sends.
  for (bool ended = false; !ended;) {
    framer.begin();
    while (framer.wants_more()) {
      ws::WsPieceEvent event = co_await socket->read_some(framer.room());
      auto* piece = std::get_if<ws::WsPiece>(&event);
      if (!piece) {
        ended = true;
        break;
      }
      framer.add(*piece);
    }
    if (ended) break;
    Bytes frame = framer.take();
    if (!state->forward) continue;
    if (outbound.try_send_from(frame)) continue;
    if (!co_await outbound.send(std::move(frame))) {
      end = Step::end_session_gone;
      break;
    }
  }
  state->end = end;
  if (state->bridge_waiting) state->wake.emit(asio::cancellation_type::terminal);
}

// Waits for the next client message (the caller found none queued); nothing
// when the reader cut the wait short.
asio::awaitable<Received<HeldMessage>> next_client_message(QueueReceiver<HeldMessage>& messages,
                                                           ReaderState& state) {
  auto receive = messages.receive_op();
  auto token = asio::bind_cancellation_slot(state.wake.slot(), asio::as_tuple(asio::use_awaitable));
  state.bridge_waiting = true;
  auto [ec, message] = co_await std::move(receive)(token);
  state.bridge_waiting = false;
  co_return messages.take(ec, std::move(message));
}

// Waits for the reader task to finish, dropping the connection if the browser
// does not finish the close in time.
asio::awaitable<void> wait_reader_done(ws::WebSocket& socket, QueueReceiver<std::monostate>& reader_done) {
  auto finished = [&]() -> asio::awaitable<void> {
    while (co_await reader_done.recv()) {
    }
  };
  asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
  // The timer's cancellation, the usual end of this race, comes as an error
  // code: as an exception it would cost more than the rest of the stream's close.
  auto outcome = co_await (finished() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    socket.drop();
    co_await finished();
  }
}

}  // namespace

asio::awaitable<void> bridge_stream(StreamInterface stream) {
  const auto& scope = stream.log;
  const std::uint32_t id = stream.stream_id;
  auto report_end = [&]() -> asio::awaitable<void> {
    (void)co_await stream.ended.send(StreamEnded{id, stream.generation});
  };
  try {
    ws::WebSocketLimits limits;
    limits.max_message = kMaxStreamMessage;
    auto connected = co_await ws::open_local_websocket(stream.endpoint->port, stream.endpoint->browser_path, limits);
    if (!connected) {
      log::warn(scope, "browser connect failed: {}", connected.error().chain());
      (void)co_await stream.outbound.send(close_frame(id));
      co_await report_end();
      co_return;
    }
    auto shared_socket = std::make_shared<ws::WebSocket>(std::move(*connected));
    ws::WebSocket& socket = *shared_socket;
    log::debug(scope, "stream opened");

    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ReaderState>();
    auto reader_done = make_queue<std::monostate>(executor, 1);
    asio::co_spawn(executor, read_browser(shared_socket, id, stream.outbound, state, std::move(reader_done.sender)),
                   asio::detached);

    Step step = Step::go_on;
    while (step == Step::go_on) {
      if (state->end) {
        step = *state->end;
        break;
      }
      Received<HeldMessage> got = stream.messages.try_recv();
      if (got.state == Received<HeldMessage>::State::nothing) got = co_await next_client_message(stream.messages, *state);
      if (got.closed()) {
        step = Step::end_client_side;
      } else if (got.has_item()) {
        // It counts against the session's bound until written and dropped.
        const Bytes& message = got.value->bytes();
        const bool binary = !utf8::valid(message.view());
        if (!co_await socket.write(message.span(), binary)) step = Step::end_browser_side;
      }
    }
    state->forward = false;

    // The reader saw the browser's end itself unless the session went first.
    const bool browser_done = state->end == Step::end_browser_side;
    if (!browser_done) (void)co_await socket.close(std::nullopt);
    co_await wait_reader_done(socket, reader_done.receiver);
    if (step == Step::end_browser_side) (void)co_await stream.outbound.send(close_frame(id));
    co_await report_end();
    log::debug(scope, "stream closed");
  } catch (const std::exception& e) {
    // Only cancellation or allocation failure get here; the stream still ends cleanly for the dispatcher.
    log::debug(scope, "stream aborted: {}", e.what());
  }
}

}  // namespace kiv::host
