#include "session/reassembly.hpp"

namespace kiv {

Reassembly::Outcome Reassembly::add(const Frame& data, Bytes& message) {
  auto held = partial.find(data.stream_id);
  const std::size_t held_size = held == partial.end() ? 0 : held->second.size();
  if (held_size + data.payload.size() > cap) {
    if (held != partial.end()) partial.erase(held);
    return Outcome::too_large;
  }
  if (held == partial.end() && data.fin()) {
    // A single-fragment message: its payload view already owns its bytes.
    message = data.payload;
    return Outcome::whole;
  }
  auto& buffer = held == partial.end() ? partial[data.stream_id] : held->second;
  buffer.insert(buffer.end(), data.payload.data(), data.payload.data() + data.payload.size());
  if (!data.fin()) return Outcome::partial;
  message = Bytes::adopt(std::move(buffer));
  partial.erase(data.stream_id);
  return Outcome::whole;
}

}  // namespace kiv
