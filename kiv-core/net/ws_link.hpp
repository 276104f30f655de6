#pragma once
// A WebSocket connection once its opening handshake is done: frames over the
// coalescing stream layer, plain or under TLS.
//
// One task at a time reads: async_read_some() fills the inbound buffer
// (net/ws_inbound), which then hands out everything the bytes complete.
// Writes are made in place: a frame goes straight into what waits to be sent
// (under TLS, encrypted into it) and nothing waits, so writes from several
// tasks on the connection's executor never overlap and a burst of messages
// leaves in one send. A message too large for that goes out by
// write_message() in parts, waiting for the socket between them; control
// frames that come meanwhile go out after its frame.
//
// Pings are answered by the reader, each run of control frames with one pong
// for the latest ping, and no new pong while the last one has not left
// (RFC 6455 allows answering only the latest): a peer that pings without
// reading costs one pong's room, not one per ping. Until the pong can go,
// answer_held() asks the reader to stop reading (answer_when_free()), so
// that the peer's pings back up at its end.
//
// Not thread-safe: everything runs on the connection's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/await.hpp"
#include "base/error.hpp"
#include "net/coalescing_stream.hpp"
#include "net/payload_fill.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_inbound.hpp"

namespace kiv {

using TlsOverCoalescing = boost::beast::ssl_stream<CoalescingStream>;

// How a connection's inbound buffer reads (WsInbound): the buffer a quiet
// connection keeps, and from what size a frame is read straight into its
// message.
struct WsReads {
  std::size_t idle = WsInbound::kIdleRead;
  std::size_t direct_from = WsInbound::kDirectFrom;
};

class WsLink {
 public:
  // A client masks what it sends and reads a server's frames unmasked.
  enum class Role { client, server };

  WsLink(Role role, CoalescingStream stream, std::size_t max_message, WsReads reads = {});
  WsLink(Role role, TlsOverCoalescing stream, std::size_t max_message, WsReads reads = {});

  Role role() const { return role_; }
  WsInbound& inbound() { return inbound_; }
  CoalescingStream& transport();
  const CoalescingStream& transport() const;

  // Reads more of the connection into inbound().read_space(); the caller
  // commits what came. Awaiting it gives (error, bytes).
  auto read_some() {
    return await_op<void(boost::system::error_code, std::size_t)>([link = this](auto handler) {
      const auto space = link->inbound_.read_space();
      std::visit([&](auto& s) { s.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(handler)); },
                 link->stream_);
    });
  }

  // The next event of inbound(), pings answered (in place, or after a frame
  // being written in parts) and pongs passed over on the way: what is left
  // for the reader is data, a close or a failure, or none.
  WsInbound::Event next_event();
  WsInbound::Event next_piece_event(std::span<std::uint8_t> into);

  // What has come in so far: items (whole messages, pings, pongs and close
  // frames; a message read in pieces counts with its last piece) and, of
  // them, control frames and their payload bytes. Liveness counts items, not
  // bytes: a peer that trickles the bytes of a frame it never finishes is
  // not alive for it.
  struct Received {
    std::uint64_t items = 0;
    std::uint64_t control = 0;
    std::uint64_t control_bytes = 0;
  };
  const Received& received() const { return received_; }

  // Whether a pong is owed that waits for our last one to leave (the peer is
  // not reading): the reader awaits answer_when_free() before reading more.
  bool answer_held() const { return pong_owed_ && !mid_frame_; }
  // Until the owed pong has gone out (or nothing can be written any more).
  // Bounded only by the socket: the caller's deadlines cut a peer off that
  // never reads.
  boost::asio::awaitable<void> answer_when_free();

  bool is_tls() const { return std::holds_alternative<TlsOverCoalescing>(stream_); }
  // The TLS stream, for writing the upgrade answer through; null when plain.
  TlsOverCoalescing* tls_stream() { return std::get_if<TlsOverCoalescing>(&stream_); }

  // Writes a whole frame in place. False once the connection cannot be
  // written to, or after our close frame (nothing may follow it).
  bool send_frame(ws_frame::Opcode op, std::span<const std::uint8_t> payload);
  // Writes frames built by the caller (ws_frame::append_frame, masked if this
  // side is a client) in place, as send_frame does.
  bool send_frames(std::span<const std::uint8_t> frames);
  // A control frame (ping, pong): now, or once the frame being written in
  // parts is complete. Of several pongs waiting only the last is sent, and a
  // pong waits while the last one has not left.
  void send_control(ws_frame::Opcode op, std::span<const std::uint8_t> payload);
  // Our close frame, once (likewise after a frame in parts).
  void send_close(const ws_frame::Close& close);
  // Whether our close frame went out or waits to.
  bool closing() const { return close_sent_ || parked_close_.has_value(); }

  // Bytes written that the socket has not taken yet.
  std::size_t backlog() const { return transport().backlog(); }
  // Of them, those not yet handed to the socket: a writer waits while these
  // reach kCoalesceLimit.
  std::size_t queued() const { return transport().queued(); }
  bool write_failed() const { return transport().write_failed(); }
  // Why nothing more can be written: the socket's error, else our close.
  Error unwritable() const;

  // Whether a message of `size` bytes can be written in place now, without
  // waiting (send_message); else it takes write_message.
  bool fits_now(std::size_t size) const { return size <= kCoalesceLimit && queued() < kCoalesceLimit; }
  bool send_message(std::span<const std::uint8_t> data, bool binary) {
    return send_frame(binary ? ws_frame::Opcode::binary : ws_frame::Opcode::text, data);
  }

  // A frame of `size` payload bytes that `fill` writes straight into what
  // waits to be sent (masked afterwards on a client's side), for when
  // fits_now(size). `fill` runs once, unless the stream has already failed.
  bool send_filled(ws_frame::Opcode op, std::size_t size, PayloadFill fill);

  // One message as one frame. In place when little waits to be sent;
  // otherwise, and for a message larger than that bound, it waits for the
  // socket to take what waits first, and between its parts.
  boost::asio::awaitable<Status> write_message(std::span<const std::uint8_t> data, bool binary);

  // The end of the TCP connection once the closing handshake is over (or our
  // close frame went out after a protocol error): what was written goes out,
  // TLS sends its close_notify, a server shuts its side down and reads until
  // the client goes, a client waits for the server to end it. Callers bound
  // it in time.
  boost::asio::awaitable<void> teardown();
  // Ends the TCP connection at once; pending operations complete with an error.
  void close_transport();

 private:
  template <class Fill>
  bool write_in_place(Fill&& fill);
  void flush_parked();
  // The events `next` gives, pings answered and pongs passed over.
  template <class Next>
  WsInbound::Event past_control(Next next);
  void owe_pong(std::span<const std::uint8_t> payload);
  // The owed pong, now unless the last one has not left yet or a frame is
  // being written in parts.
  void answer_if_free();
  void send_owed_pong();
  // The key for the next frame: a client masks each frame with a fresh one.
  std::optional<ws_frame::MaskKey> frame_key() const;

  Role role_;
  std::variant<CoalescingStream, TlsOverCoalescing> stream_;
  WsInbound inbound_;
  bool close_sent_ = false;
  // While a frame goes out in parts, control frames wait for its end.
  bool mid_frame_ = false;
  bool pong_owed_ = false;
  std::vector<std::uint8_t> owed_pong_;  // its payload; the capacity is kept for the next one
  std::uint64_t pong_end_ = 0;           // where our last pong ends in what was written
  bool parked_ping_ = false;
  std::optional<ws_frame::Close> parked_close_;
  Received received_;
};

}  // namespace kiv
