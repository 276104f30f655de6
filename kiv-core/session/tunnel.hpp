#pragma once
// One relay session after its WebSocket is open: wait until the relay says the
// other side is there, run the Noise handshake under a time limit, then carry
// encrypted frames both ways with a keepalive and an idle limit. Written for
// either role: the host is the Noise responder, a client the initiator.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "session/frame.hpp"
#include "crypto/noise.hpp"
#include "base/queue.hpp"
#include "net/relay_protocol.hpp"
#include "net/ws.hpp"
#include "crypto/x25519.hpp"

namespace kiv {

// Capacity of the outbound (encoded frames) and inbound (decoded frames) queues.
inline constexpr std::size_t kFrameQueueCapacity = 256;

// The tunnel's fixed timings. The program always uses the defaults; only tests
// pass shorter ones, to see the timers act without waiting for minutes.
struct TunnelTimings {
  std::chrono::milliseconds keepalive{relay_protocol::kPingPeriod};  // ping period, first ping one period in
  std::chrono::milliseconds idle_limit{60'000};       // longest silence from the relay
  std::chrono::milliseconds handshake_limit{30'000};  // bound on the Noise handshake
  std::chrono::milliseconds write_limit{60'000};      // longest a write to the relay may wait
  ws::WsTimings connection{};                         // opening and closing the relay connection
};

// Every phase below that fails has dropped the connection by the time it
// returns, and a close frame the relay sent decides how the connection ended
// (relay_error of that close) whatever else failed after it.

// Succeeds once the relay sends the text message "ready" (exactly). Pings the
// relay every keepalive period meanwhile; fails with relay_error when the
// connection ends, with "relay connection idle for {}s" after the idle limit
// without receiving anything (pings and pongs count), or with "relay not
// reading: a write waited {}" when a ping, or the answer to one of the
// relay's, cannot be written within the write limit. Whatever follows
// "ready" stays unread for the handshake.
boost::asio::awaitable<Status> wait_for_peer(ws::WebSocket& socket, const TunnelTimings& timings = {});

// The Noise handshake (the host passes initiator = false), abandoned with
// "handshake timed out" after the handshake limit. No keepalive or idle rule
// applies meanwhile.
boost::asio::awaitable<Result<noise::NoiseSession>> timed_handshake(ws::WebSocket& socket,
                                                                     const Key32& local_private,
                                                                     const Key32& remote_public, bool initiator,
                                                                     const TunnelTimings& timings = {});

// Runs until its reader or its writer ends and returns that one's result; the
// other is dropped on the spot.
// - Reader: binary relay messages are decrypted and decoded and handed to
//   `inbound` (waiting for room; nothing more is read meanwhile). A bad message
//   or frame ends the tunnel with its error; the connection's end gives
//   relay_error; silence beyond the idle limit "relay connection idle for {}s"
//   (time spent waiting for room in `inbound` does not count: the relay's
//   traffic is simply not read then); `inbound` losing its receiver ends the
//   reader with success.
// - Writer: frames from `outbound` are encrypted and sent, one binary message
//   each, those already queued back to back; a ping every keepalive period.
//   When every sender of `outbound` is gone it sends a close frame without a
//   code and ends with success. A write (message or ping), or an answer to a
//   ping of the relay's, that has not gone out within the write limit ends
//   the tunnel.
boost::asio::awaitable<Status> run_tunnel(ws::WebSocket socket, noise::NoiseSender sender,
                                          noise::NoiseReceiver receiver, QueueReceiver<Bytes> outbound,
                                          QueueSender<Frame> inbound, TunnelTimings timings = {});

}  // namespace kiv
