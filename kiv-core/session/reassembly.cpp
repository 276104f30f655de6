#include "session/reassembly.hpp"

#include <algorithm>

namespace kiv {

namespace {

// Room for a message that goes on: doubling while it is small, as a heap
// block is copied when it moves; a quarter more once it has a mapping of its
// own, whose growth moves pages rather than bytes, so that the room counted
// ahead of the contents stays small beside them. Never past the cap, nor past
// what `most` allows (at least `needed`).
std::size_t next_capacity(std::size_t capacity, std::size_t needed, std::size_t cap, std::size_t most) {
  std::size_t want = capacity < GrowableBytes::kMappedFrom ? std::min(2 * capacity, GrowableBytes::kMappedFrom)
                                                           : capacity + capacity / 4;
  want = std::min({std::max(want, needed), cap, most});
  return std::max(want, needed);
}

}  // namespace

std::size_t Reassembly::growth(const Frame& data) const {
  auto found = partial.find(data.stream_id);
  if (found == partial.end()) return data.payload.size();
  const std::size_t needed = found->second.size() + data.payload.size();
  return needed > found->second.capacity() ? needed - found->second.capacity() : 0;
}

Reassembly::Outcome Reassembly::add(const Frame& data, WholeMessage& message, std::size_t budget) {
  auto found = partial.find(data.stream_id);
  const std::size_t held_size = found == partial.end() ? 0 : found->second.size();
  const std::size_t n = data.payload.size();
  if (held_size + n > cap) {
    forget(data.stream_id);
    return Outcome::too_large;
  }
  if (found == partial.end() && data.fin()) {
    // A single-fragment message: its payload view already owns its bytes.
    if (n > budget) return Outcome::over_budget;
    message = {data.payload, n};
    return Outcome::whole;
  }
  const std::size_t capacity = found == partial.end() ? 0 : found->second.capacity();
  const std::size_t needed = held_size + n;
  if (needed > capacity && needed - capacity > budget) return Outcome::over_budget;
  auto& buffer = found == partial.end() ? partial[data.stream_id] : found->second;
  if (needed > capacity) {
    // A last fragment needs no room beyond itself.
    const std::size_t most = budget > cap ? cap : capacity + budget;  // no overflow with kNoBudget
    buffer.reserve_exactly(data.fin() ? needed : next_capacity(capacity, needed, cap, most));
    held += buffer.capacity() - capacity;
  }
  buffer.append(data.payload.span());
  if (!data.fin()) return Outcome::partial;
  held -= buffer.capacity();
  buffer.shrink_to_fit();
  message.held = buffer.capacity();
  message.bytes = std::move(buffer).freeze();
  partial.erase(data.stream_id);
  return Outcome::whole;
}

Reassembly::Outcome Reassembly::add(const Frame& data, Bytes& message) {
  WholeMessage whole;
  const Outcome outcome = add(data, whole);
  if (outcome == Outcome::whole) message = std::move(whole.bytes);
  return outcome;
}

void Reassembly::forget(std::uint32_t stream_id) {
  auto found = partial.find(stream_id);
  if (found == partial.end()) return;
  held -= found->second.capacity();
  partial.erase(found);
}

}  // namespace kiv
