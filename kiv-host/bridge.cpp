// The stream bridge: client messages to the browser's DevTools WebSocket and
// browser messages back as DATA frames.
//
// The browser connection is read by a small companion task that hands each
// DATA frame (or the connection's end) over a one-slot queue, so a read is
// always in flight while the bridge writes a client message to the browser; a
// read is never cancelled. The bridge waits for that task to finish before it
// lets the connection go.
//
// Browser messages are read straight into frame buffers, one frame at a time,
// and each frame goes out as soon as it is full: a message of many megabytes
// is never held whole, and its first frames are on their way to the client
// while the rest is still arriving.

#include "bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "kiv/frame.hpp"
#include "kiv/race.hpp"
#include "kiv/utf8.hpp"
#include "kiv/ws.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv::host {
namespace {

constexpr std::size_t kBrowserMessageLimit = 64 * 1024 * 1024;
constexpr std::size_t kBrowserBufferSize = 128 * 1024;
// How long a browser gets to answer our close frame before the connection is
// simply dropped.
constexpr std::chrono::seconds kCloseGrace{10};

// One DATA frame of a browser message, or the connection's end. (Not an
// optional: queue items travel inside an optional of their own.)
struct BrowserOutput {
  Bytes frame;
  bool ended = false;
};

// Fills one frame from the current browser message: a full frame, or the rest
// of the message with FIN; or the end, when the connection ended first.
asio::awaitable<BrowserOutput> read_frame(ws::WebSocket& socket, std::uint32_t stream_id) {
  UniqueBytes frame(kFrameHeaderSize + kMaxFramePayload);
  std::size_t filled = 0;
  bool last = false;
  while (filled < kMaxFramePayload && !last) {
    auto room = frame.span().subspan(kFrameHeaderSize + filled);
    ws::WsPieceEvent event = co_await socket.read_some(room);
    auto* piece = std::get_if<ws::WsPiece>(&event);
    if (!piece) co_return BrowserOutput{{}, true};  // closed (and answered by the WebSocket layer), ended or failed
    filled += piece->size;
    last = piece->last;
  }
  write_frame_header(frame.data(), static_cast<std::uint8_t>(FrameKind::data), stream_id, last ? kFlagFin : 0);
  frame.truncate(kFrameHeaderSize + filled);
  co_return BrowserOutput{std::move(frame).freeze(), false};
}

// Shares ownership of the connection, so it stays valid even if the bridge
// itself were torn down while a read is in flight.
asio::awaitable<void> read_browser(std::shared_ptr<ws::WebSocket> socket, std::uint32_t stream_id,
                                   QueueSender<BrowserOutput> output) {
  for (;;) {
    BrowserOutput frame = co_await read_frame(*socket, stream_id);
    const bool ended = frame.ended;
    const bool handed_over = co_await output.send(std::move(frame));
    if (!handed_over || ended) co_return;
  }
}

Bytes close_frame(std::uint32_t stream_id) { return encode_frame(3, stream_id, 0, {}); }

// How one round of the pump turned out.
enum class Step { go_on, end_client_side, end_browser_side, end_session_gone };

asio::awaitable<Step> to_browser(ws::WebSocket& socket, Received<Bytes> got) {
  if (got.closed()) co_return Step::end_client_side;
  if (!got.has_item()) co_return Step::go_on;
  const Bytes& message = *got.value;
  const bool binary = !utf8::valid(message.view());
  if (!co_await socket.write(message.span(), binary)) co_return Step::end_browser_side;
  co_return Step::go_on;
}

asio::awaitable<Step> to_client(const StreamInterface& stream, Received<BrowserOutput> got, bool& browser_done) {
  if (!got.has_item() && !got.closed()) co_return Step::go_on;  // nothing taken this round
  if (got.closed() || got.value->ended) {
    browser_done = true;  // closed (and answered by the WebSocket layer), ended or failed
    co_return Step::end_browser_side;
  }
  Bytes frame = std::move(got.value->frame);
  const bool queued = co_await stream.outbound.send(std::move(frame));
  co_return queued ? Step::go_on : Step::end_session_gone;
}

// Waits for the reader task to hand over its last event, dropping the
// connection if the browser does not finish the close in time.
asio::awaitable<void> wait_reader_done(ws::WebSocket& socket, QueueReceiver<BrowserOutput>& events) {
  auto drained = [&]() -> asio::awaitable<void> {
    while (co_await events.recv()) {
    }
  };
  asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
  auto outcome = co_await (drained() || grace.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    socket.drop();
    co_await drained();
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
    limits.max_message = kBrowserMessageLimit;
    limits.read_buffer = kBrowserBufferSize;
    limits.write_buffer = kBrowserBufferSize;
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
    auto events = make_queue<BrowserOutput>(executor, 1);
    asio::co_spawn(executor, read_browser(shared_socket, id, std::move(events.sender)), asio::detached);

    bool browser_done = false;
    Step step = Step::go_on;
    while (step == Step::go_on) {
      auto [order, message_ec, message, event_ec, event] =
          co_await asio::experimental::make_parallel_group(stream.messages.receive_op(),
                                                           events.receiver.receive_op())
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      auto from_client = stream.messages.take(message_ec, std::move(message));
      auto from_browser = events.receiver.take(event_ec, std::move(event));
      // Both may have something at once: take them in a random order.
      if (coin_flip()) {
        step = co_await to_browser(socket, std::move(from_client));
        if (step == Step::go_on) step = co_await to_client(stream, std::move(from_browser), browser_done);
      } else {
        step = co_await to_client(stream, std::move(from_browser), browser_done);
        if (step == Step::go_on) step = co_await to_browser(socket, std::move(from_client));
      }
    }

    if (!browser_done) (void)co_await socket.close(std::nullopt);
    co_await wait_reader_done(socket, events.receiver);
    if (step == Step::end_browser_side) (void)co_await stream.outbound.send(close_frame(id));
    co_await report_end();
    log::debug(scope, "stream closed");
  } catch (const std::exception& e) {
    // Only cancellation or allocation failure get here; the stream still ends cleanly for the dispatcher.
    log::debug(scope, "stream aborted: {}", e.what());
  }
}

}  // namespace kiv::host
