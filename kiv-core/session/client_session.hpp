#pragma once
// The client's side of a session with a host: connect to the pairing's relay
// channel, wait for the host, run the Noise handshake as initiator, read the
// VERSION frame, then open streams and exchange whole messages on them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "session/frame.hpp"
#include "session/reassembly.hpp"
#include "base/queue.hpp"
#include "session/tunnel.hpp"
#include "crypto/x25519.hpp"
#include "net/url_parser.hpp"

namespace kiv {

// Something the host sent on a stream: a whole message, or the stream's end.
struct StreamEvent {
  std::uint32_t stream_id;
  bool closed;    // the host sent CLOSE for the stream
  Bytes message;  // the reassembled message when !closed
  std::size_t held = 0;  // the storage `message` keeps alive (at least its size)
};

struct ClientTunnelEnd;  // how the background tunnel ended

// Puts one encoded frame on a session's queue of frames to the host, waiting
// for room; "session ended" once the tunnel is gone.
boost::asio::awaitable<Status> queue_frame(const QueueSender<Bytes>& frames, Bytes frame);
// The DATA frames of one whole message, in order, on the same queue.
boost::asio::awaitable<Status> queue_message(const QueueSender<Bytes>& frames, std::uint32_t stream_id,
                                             const Bytes& message);

class ClientSession {
 public:
  ClientSession(ClientSession&&) noexcept = default;
  ClientSession& operator=(ClientSession&&) noexcept = default;

  // The browser's version text from the host's VERSION frame.
  const std::string& version() const { return version_; }

  // OPEN, DATA (whole message cut into frames) and CLOSE for a stream; the
  // stream id is the caller's choice. Fail once the tunnel has ended.
  boost::asio::awaitable<Status> open_stream(std::uint32_t stream_id);
  boost::asio::awaitable<Status> send(std::uint32_t stream_id, Bytes message);
  boost::asio::awaitable<Status> close_stream(std::uint32_t stream_id);

  // The next whole message or stream end from the host, any stream; an error
  // once the tunnel has ended (its cause when it failed).
  boost::asio::awaitable<Result<StreamEvent>> next_event();

  // Data for streams `wanted` turns down is dropped as it arrives rather than
  // put together: after a local close the host may still be half-way through
  // a message whose end it will never send. Unset, every stream is wanted.
  void set_stream_filter(std::function<bool(std::uint32_t)> wanted) { wanted_ = std::move(wanted); }
  // Storage of messages being put together (buffer capacity), all streams.
  std::size_t partial_bytes() const { return reassembly_.held; }

  // Queues one already encoded frame as it is (for probing a host with frames
  // the calls above never make).
  boost::asio::awaitable<Status> send_frame(Bytes encoded);
  // A handle on the queue of frames to the host, for tasks that send on
  // streams beside the one reading events. The tunnel ends its writing half
  // (with a close frame) only once every handle and the session are gone.
  QueueSender<Bytes> frame_sender() const { return outbound_; }

  // Ends the session: the tunnel sends a close frame to the relay and stops.
  void close();

 private:
  friend boost::asio::awaitable<Result<ClientSession>> connect_client_session(
      std::string_view, std::string_view, const Key32&, const Key32&, const std::optional<Url>&,
      TunnelTimings, log::Scope);
  ClientSession() = default;

  QueueSender<Bytes> outbound_;
  QueueReceiver<Frame> inbound_;
  std::shared_ptr<ClientTunnelEnd> end_;
  Reassembly reassembly_;
  std::function<bool(std::uint32_t)> wanted_;
  std::string version_;
};

// Connects to "{relay}/v1/ch/{routing_id}?role=client" and sets the session up.
// The tunnel runs in the background on the calling task's executor.
boost::asio::awaitable<Result<ClientSession>> connect_client_session(
    std::string_view relay_url, std::string_view routing_id, const Key32& client_private, const Key32& host_public,
    const std::optional<Url>& proxy, TunnelTimings timings = {},
    log::Scope log_scope = log::Scope("kiv_client::session"));

}  // namespace kiv
