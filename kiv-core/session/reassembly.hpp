#pragma once
// Whole messages put back together from the DATA fragments of several
// interleaved streams, each message bounded by one cap for both directions.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/growable_bytes.hpp"
#include "session/frame.hpp"

namespace kiv {

// Largest message a stream carries either way (64 MiB): what the host takes
// from a client, what the browser may send, and what a client takes back.
inline constexpr std::size_t kMaxStreamMessage = 64 * 1024 * 1024;

struct Reassembly {
  enum class Outcome {
    partial,    // held until the stream's FIN
    whole,      // `message` holds the complete message
    too_large,  // the message would pass the cap: its fragments are dropped
  };

  // Adds one DATA frame's payload to its stream's message.
  Outcome add(const Frame& data, Bytes& message);
  // Drops whatever is held for the stream.
  void forget(std::uint32_t stream_id);

  std::size_t cap = kMaxStreamMessage;
  std::unordered_map<std::uint32_t, GrowableBytes> partial;
  std::size_t held = 0;  // bytes in `partial`, all streams together
};

}  // namespace kiv
