#pragma once
// Whole messages put back together from the DATA fragments of several
// interleaved streams, each message bounded by one cap for both directions.
//
// What is held is counted as the storage it takes, not as the bytes received:
// a buffer grows ahead of its contents, and that room is memory too.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/growable_bytes.hpp"
#include "session/frame.hpp"

namespace kiv {

// Largest message a stream carries either way (64 MiB): what the host takes
// from a client, what the browser may send, and what a client takes back.
inline constexpr std::size_t kMaxStreamMessage = 64 * 1024 * 1024;

// A complete message and the storage it holds: its own size once put
// together (the buffer is trimmed to it), the payload's size when it came
// whole in one frame (a view of that frame).
struct WholeMessage {
  Bytes bytes;
  std::size_t held = 0;
};

struct Reassembly {
  enum class Outcome {
    partial,      // held until the stream's FIN
    whole,        // `message` holds the complete message
    too_large,    // the message would pass the cap: its fragments are dropped
    over_budget,  // holding it would pass the budget: nothing was added, the
                  // stream's partial message is as it was
  };
  static constexpr std::size_t kNoBudget = std::numeric_limits<std::size_t>::max();

  // Adds one DATA frame's payload to its stream's message, taking at most
  // `budget` bytes of storage more than is held now (growth() tells the
  // least it needs). Within the budget a buffer grows ahead of its contents,
  // so that a long message is not moved at every fragment.
  Outcome add(const Frame& data, WholeMessage& message, std::size_t budget = kNoBudget);
  // The same for a caller that counts nothing.
  Outcome add(const Frame& data, Bytes& message);
  // The least storage, in bytes, that adding `data` takes on top of what is held.
  std::size_t growth(const Frame& data) const;
  // Drops whatever is held for the stream.
  void forget(std::uint32_t stream_id);

  std::size_t cap = kMaxStreamMessage;
  // From this much held on, a buffer that grows takes a mapping of its own
  // even below GrowableBytes::kMappedFrom. Heap blocks left behind by growing
  // buffers stay with the process; with many messages growing side by side
  // they come to about as much again as is held. Freed mappings go back to
  // the OS at once, at the price of page faults that a heap block reused
  // does not cost, so below this the heap serves.
  std::size_t mapped_above = 8 * 1024 * 1024;
  std::unordered_map<std::uint32_t, GrowableBytes> partial;
  std::size_t held = 0;  // capacity of the buffers in `partial`, all streams together
};

}  // namespace kiv
