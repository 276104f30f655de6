#pragma once
// One client stream bridged to its own DevTools WebSocket on the browser.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "browser.hpp"
#include "base/bytes.hpp"
#include "base/held_message.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"

namespace kiv::host {

// Capacity of each stream's queue of complete client messages.
inline constexpr std::size_t kStreamQueueCapacity = 256;

// What a bridge reports when it ends. The generation tells two bridges of the
// same stream id apart (after a duplicate OPEN), so that the notice of a
// replaced bridge does not end its replacement.
struct StreamEnded {
  std::uint32_t stream_id;
  std::uint64_t generation;
};

// Everything a bridge gets from the dispatcher.
struct StreamInterface {
  std::uint32_t stream_id = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const BrowserEndpoint> endpoint;
  // Whole client messages, counted against the session's bound until the
  // bridge has written each to the browser and dropped it; ends when the
  // dispatcher lets go.
  QueueReceiver<HeldMessage> messages;
  QueueSender<Bytes> outbound;    // the session's encoded frames towards the client
  QueueSender<StreamEnded> ended;
  log::Scope log = log::Scope("kiv_host::session");  // carries peer and stream fields
};

// Connects to ws://127.0.0.1:{port}{path} and copies whole messages both ways
// until either side ends. Client messages go to the browser as text when they
// are valid UTF-8, else binary; browser messages go to the client as DATA
// frames. A CLOSE frame is sent only when the end came from the browser side
// (or the browser was unreachable). Always reports its end on `ended`.
boost::asio::awaitable<void> bridge_stream(StreamInterface stream);

}  // namespace kiv::host
