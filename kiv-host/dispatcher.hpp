#pragma once
// The stream dispatcher of one connected session: turns the client's frames
// into streams, reassembles messages, and runs one bridge per stream.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "bridge.hpp"
#include "browser.hpp"
#include "session/frame.hpp"
#include "session/reassembly.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"

namespace kiv::host {

// Starts the bridge of a newly opened stream as a detached task.
using BridgeStarter = std::function<void(StreamInterface)>;

// The real starter: each bridge on its own strand of the executor's context.
BridgeStarter spawn_bridges(boost::asio::any_io_executor executor);

// What one client session may make the host hold. An OPEN past `streams`
// is refused with a CLOSE; DATA that would take the held bytes past
// `held_bytes` closes the stream it came on. Either way the rest of the
// session goes on.
//
// Held bytes are storage, not contents: the buffers of messages being put
// together, counted at their capacity, and whole messages from the moment
// they are complete until their bridges have written them to the browser.
// Beyond the bound, and not counted: the frames in the tunnel's inbound and
// outbound queues (256 of up to 64 KiB each way, 32 MiB); free heap blocks
// that buffers left behind while the session held less than
// Reassembly::mapped_above (8 MiB, about as much again at most); per message
// a few dozen bytes of bookkeeping and the frame header and tag around a
// one-fragment message's payload (only a flood of tiny messages makes that
// count: about 110 bytes for each of the 256 x 257 messages the queues and
// bridges hold, about 7 MiB); and a browser connection's send buffers while
// its bridge writes (up to about 512 KiB each). Measured with 256 streams of
// 2 MiB each at once (bench/held_memory.cpp): 270 MiB resident over an idle
// host while the messages are put together, 280 to 306 MiB while a hundred
// of them are written to the browser, for the 256 MiB bound.
struct SessionLimits {
  std::size_t streams = 256;
  std::size_t held_bytes = 256 * 1024 * 1024;
};

// What a session holds right after the dispatcher has handled a frame, for
// tests and measurements: as the dispatcher counts it, and as its buffers
// have it.
struct SessionHeld {
  std::size_t counted = 0;           // what `held_bytes` is checked against
  std::size_t partial_capacity = 0;  // every partial message's buffer, summed afresh
  std::size_t whole = 0;             // whole messages not yet written to the browser
  std::size_t streams = 0;
};
using HeldWatch = std::function<void(const SessionHeld&)>;

// Runs until `inbound` reports closed (or until cancelled). Dropping it drops
// every stream's message queue, and the bridges then end on their own.
// `log_scope` is the base of its log records (target and, e.g., the peer).
boost::asio::awaitable<void> dispatch_streams(QueueReceiver<Frame> inbound, QueueSender<Bytes> outbound,
                                              std::shared_ptr<const BrowserEndpoint> endpoint,
                                              BridgeStarter start_bridge,
                                              log::Scope log_scope = log::Scope("kiv_host::session"),
                                              SessionLimits limits = {}, HeldWatch watch = {});

}  // namespace kiv::host
