#include "session/reassembly.hpp"

#include <algorithm>

namespace kiv {

namespace {

// Room for a message that goes on: doubling while it is small, as a heap
// block is copied when it moves; a quarter more once it has a mapping of its
// own, whose growth moves pages rather than bytes, so that the room counted
// ahead of the contents stays small beside them.
std::size_t next_capacity(std::size_t capacity, std::size_t needed) {
  const std::size_t want = capacity < GrowableBytes::kMappedFrom
                               ? std::min(2 * capacity, GrowableBytes::kMappedFrom)
                               : capacity + capacity / 4;
  return std::max(want, needed);
}

// A room of a MiB or more is a mapping, in whole huge pages.
std::size_t in_grains(std::size_t room) {
  if (room < GrowableBytes::kMappedFrom) return room;
  constexpr std::size_t grain = GrowableBytes::kMappedGrain;
  return (room + grain - 1) / grain * grain;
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
    // A last fragment needs no room beyond itself. Never past the cap, nor
    // past the budget.
    const std::size_t most = budget > cap ? cap : std::min(cap, capacity + budget);  // no overflow with kNoBudget
    const std::size_t room =
        std::max(needed, std::min(in_grains(data.fin() ? needed : next_capacity(capacity, needed)), most));
    buffer.reserve_exactly(room, room >= GrowableBytes::kMappedFrom || held >= mapped_above);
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
