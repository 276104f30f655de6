/*
 * Collects fragments per stream until FIN, keeping `held` equal to the summed sizes of the buffers
 * in `partial`.
 */
#include "session/reassembly.hpp"

namespace kiv {

Reassembly::Outcome Reassembly::add(const Frame& data, Bytes& message) {
  auto found = partial.find(data.stream_id);
  const std::size_t held_size = found == partial.end() ? 0 : found->second.size();
  // Checked before appending, so a message of exactly `cap` bytes still fits.
  if (held_size + data.payload.size() > cap) {
    forget(data.stream_id);
    return Outcome::too_large;
  }
  if (found == partial.end() && data.fin()) {
    // A single-fragment message: its payload view already owns its bytes.
    message = data.payload;
    return Outcome::whole;
  }
  auto& buffer = found == partial.end() ? partial[data.stream_id] : found->second;
  buffer.append(data.payload.span());
  held += data.payload.size();
  if (!data.fin()) return Outcome::partial;
  // Subtract before freezing, while the buffer still knows its size; that size includes the
  // payload just added.
  held -= buffer.size();
  message = std::move(buffer).freeze();
  partial.erase(data.stream_id);
  return Outcome::whole;
}

void Reassembly::forget(std::uint32_t stream_id) {
  auto found = partial.find(stream_id);
  if (found == partial.end()) return;
  held -= found->second.size();
  partial.erase(found);
}

}  // namespace kiv
