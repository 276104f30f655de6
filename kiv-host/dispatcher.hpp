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
// is refused with a CLOSE; DATA that would take the held bytes (messages
// being reassembled plus whole messages not yet taken by their bridges) past
// `held_bytes` closes the stream it came on. Either way the rest of the
// session goes on.
struct SessionLimits {
  std::size_t streams = 256;
  std::size_t held_bytes = 256 * 1024 * 1024;
};

// Runs until `inbound` reports closed (or until cancelled). Dropping it drops
// every stream's message queue, and the bridges then end on their own.
// `log_scope` is the base of its log records (target and, e.g., the peer).
boost::asio::awaitable<void> dispatch_streams(QueueReceiver<Frame> inbound, QueueSender<Bytes> outbound,
                                              std::shared_ptr<const BrowserEndpoint> endpoint,
                                              BridgeStarter start_bridge,
                                              log::Scope log_scope = log::Scope("kiv_host::session"),
                                              SessionLimits limits = {});

}  // namespace kiv::host
