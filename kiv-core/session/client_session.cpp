// The client's side of a host session.

#include "session/client_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/relay_protocol.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;

// GCC 12 wrongly reports the coroutine frame's own operator new/delete pair
// as mismatched in some coroutines (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kiv {

// Written by the tunnel task before it lets go of the inbound queue, read by
// the session after that queue has reported closed (the queue orders the two).
struct ClientTunnelEnd {
  Status outcome = Ok{};
};

namespace {

// `inbound` is kept here (run_tunnel gets a copy) so that the outcome is stored
// before the session can see the inbound queue end.
asio::awaitable<void> run_client_tunnel(ws::WebSocket socket, noise::NoiseSession noise, QueueReceiver<Bytes> outbound,
                                        QueueSender<Frame> inbound, std::shared_ptr<ClientTunnelEnd> end,
                                        TunnelTimings timings) {
  end->outcome = co_await run_tunnel(std::move(socket), std::move(noise.sender), std::move(noise.receiver),
                                     std::move(outbound), inbound, timings);
}

}  // namespace

asio::awaitable<Result<ClientSession>> connect_client_session(std::string_view relay_url,
                                                              std::string_view routing_id,
                                                              const Key32& client_private,
                                                              const Key32& host_public,
                                                              const std::optional<Url>& proxy,
                                                              TunnelTimings timings,
                                                              log::Scope log_scope) {
  const auto path = relay_protocol::channel_path(routing_id, relay_protocol::ChannelRole::client);
  KIV_CO_TRY(auto url, endpoint_url(relay_url, path, true));
  auto opened = co_await ws::open_websocket(url, proxy, timings.connection);
  if (!opened) co_return wrap(std::move(opened).error(), "connect relay");
  ws::WebSocket socket = std::move(*opened);
  log::info(log_scope, "connected to relay, waiting for host");
  KIV_CO_CHECK(co_await wait_for_peer(socket, timings));
  KIV_CO_TRY(noise::NoiseSession noise,
             co_await timed_handshake(socket, client_private, host_public, /*initiator=*/true, timings));

  auto executor = co_await asio::this_coro::executor;
  auto outbound = make_queue<Bytes>(executor, kFrameQueueCapacity);
  auto inbound = make_queue<Frame>(executor, kFrameQueueCapacity);
  ClientSession session;
  session.outbound_ = std::move(outbound.sender);
  session.inbound_ = std::move(inbound.receiver);
  session.end_ = std::make_shared<ClientTunnelEnd>();
  asio::co_spawn(executor,
                 run_client_tunnel(std::move(socket), std::move(noise), std::move(outbound.receiver),
                                   std::move(inbound.sender), session.end_, timings),
                 asio::detached);

  auto first = co_await session.inbound_.recv();
  if (!first) {
    if (!session.end_->outcome) co_return session.end_->outcome.error();
    co_return make_error("session ended before the VERSION frame");
  }
  if (first->kind != FrameKind::version) co_return make_error("expected a VERSION frame first");
  session.version_ = first->payload.str();
  co_return std::move(session);
}

asio::awaitable<Status> queue_frame(const QueueSender<Bytes>& frames, Bytes frame) {
  // Named locals around every co_await here: GCC 12 mishandles temporaries in them.
  const bool queued = co_await frames.send(std::move(frame));
  if (!queued) co_return make_error("session ended");
  co_return Ok{};
}

asio::awaitable<Status> queue_message(const QueueSender<Bytes>& frames, std::uint32_t stream_id,
                                      const Bytes& message) {
  auto pieces = data_frames(stream_id, message.span());
  for (std::size_t i = 0; i < pieces.count(); ++i) {
    Bytes frame = pieces.frame(i);
    if (frames.try_send_from(frame)) continue;
    KIV_CO_CHECK(co_await queue_frame(frames, std::move(frame)));
  }
  co_return Ok{};
}

asio::awaitable<Status> ClientSession::send_frame(Bytes frame) {
  co_return co_await queue_frame(outbound_, std::move(frame));
}

asio::awaitable<Status> ClientSession::open_stream(std::uint32_t stream_id) {
  Bytes open = encode_frame(1, stream_id, 0, {});
  co_return co_await send_frame(std::move(open));
}

asio::awaitable<Status> ClientSession::send(std::uint32_t stream_id, Bytes message) {
  co_return co_await queue_message(outbound_, stream_id, message);
}

asio::awaitable<Status> ClientSession::close_stream(std::uint32_t stream_id) {
  reassembly_.forget(stream_id);
  Bytes close = close_frame(stream_id);
  co_return co_await send_frame(std::move(close));
}

asio::awaitable<Result<StreamEvent>> ClientSession::next_event() {
  for (;;) {
    // One already queued is taken without awaiting a receive.
    Received<Frame> got = inbound_.try_recv();
    if (got.state == Received<Frame>::State::nothing) got = co_await inbound_.receive();
    std::optional<Frame>& frame = got.value;
    if (!got.has_item()) {
      if (end_ && !end_->outcome) co_return end_->outcome.error();
      co_return make_error("session ended");
    }
    const std::uint32_t id = frame->stream_id;
    // If-statements rather than switches: clang 14 runs the destructors of a
    // case's temporaries on other cases' paths through a coroutine.
    if (frame->kind == FrameKind::close) {
      reassembly_.forget(id);
      co_return StreamEvent{id, true, {}};
    }
    if (frame->kind != FrameKind::data) continue;  // OPEN and VERSION mean nothing to a client here
    if (wanted_ && !wanted_(id)) {
      reassembly_.forget(id);
      continue;
    }
    WholeMessage message;
    const auto outcome = reassembly_.add(*frame, message);
    if (outcome == Reassembly::Outcome::whole) co_return StreamEvent{id, false, std::move(message.bytes), message.held};
    if (outcome == Reassembly::Outcome::too_large) {
      // Same cap as the host applies: give the stream up rather than grow without bound.
      Bytes close = close_frame(id);
      (void)co_await send_frame(std::move(close));
      co_return StreamEvent{id, true, {}};
    }
  }
}

void ClientSession::close() {
  outbound_.reset();
  inbound_ = QueueReceiver<Frame>();
}

}  // namespace kiv
