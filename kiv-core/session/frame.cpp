/*
 * Packs tunnel frames into bytes, parses them back, and cuts a message into DATA frames on demand.
 * Encoding ends in encode_frame, whose header comes from write_frame_header, so the byte positions
 * there and in decode_frame must change together. No state is kept between calls.
 */
#include "session/frame.hpp"

#include <algorithm>
#include <cstring>

namespace kiv {

void write_frame_header(std::uint8_t* p, std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags) {
  p[0] = kind;
  p[1] = static_cast<std::uint8_t>(stream_id >> 24);
  p[2] = static_cast<std::uint8_t>(stream_id >> 16);
  p[3] = static_cast<std::uint8_t>(stream_id >> 8);
  p[4] = static_cast<std::uint8_t>(stream_id);
  p[5] = flags;
}

Bytes encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                   std::span<const std::uint8_t> payload) {
  UniqueBytes out(kFrameHeaderSize + payload.size());
  std::uint8_t* p = out.data();
  write_frame_header(p, kind, stream_id, flags);
  if (!payload.empty()) std::memcpy(p + kFrameHeaderSize, payload.data(), payload.size());
  return std::move(out).freeze();
}

Bytes close_frame(std::uint32_t stream_id) {
  return encode_frame(static_cast<std::uint8_t>(FrameKind::close), stream_id, 0, {});
}

Result<Frame> decode_frame(const Bytes& plaintext) {
  if (plaintext.size() < kFrameHeaderSize) return make_error("frame too short");
  const std::uint8_t kind = plaintext[0];
  // This range has to follow FrameKind: it is what makes the cast below yield a named kind.
  if (kind < 1 || kind > 4) return make_error("unknown frame kind {}", kind);
  const std::uint32_t stream_id = (std::uint32_t{plaintext[1]} << 24) | (std::uint32_t{plaintext[2]} << 16) |
                                  (std::uint32_t{plaintext[3]} << 8) | std::uint32_t{plaintext[4]};
  return Frame{static_cast<FrameKind>(kind), stream_id, plaintext[5], plaintext.slice(kFrameHeaderSize)};
}

std::size_t DataFrames::count() const {
  // Rounds up: 65513 bytes need one frame, 65514 need two. Empty is a separate case because
  // rounding gives 0, leaving no frame to carry FIN.
  return message.empty() ? 1 : (message.size() + kMaxFramePayload - 1) / kMaxFramePayload;
}

Bytes DataFrames::frame(std::size_t i) const {
  // Both ends are clamped so the subspan stays in range; for 65514 bytes, frame(1) covers just the
  // last byte and carries FIN.
  const std::size_t begin = std::min(i * kMaxFramePayload, message.size());
  const std::size_t end = std::min(begin + kMaxFramePayload, message.size());
  const std::uint8_t flags = i + 1 == count() ? kFlagFin : 0;
  return encode_frame(static_cast<std::uint8_t>(FrameKind::data), stream_id, flags,
                      message.subspan(begin, end - begin));
}

DataFrames data_frames(std::uint32_t stream_id, std::span<const std::uint8_t> message) {
  return DataFrames{stream_id, message};
}

}  // namespace kiv
