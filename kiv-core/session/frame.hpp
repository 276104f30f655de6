#pragma once
// Tunnel frames: exactly one frame is the plaintext of one Noise transport
// message. Layout: kind (1 byte), stream id (4 bytes, big-endian), flags
// (1 byte, bit 0 = FIN), payload (rest).

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace kiv {

enum class FrameKind : std::uint8_t { open = 1, data = 2, close = 3, version = 4 };

inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMaxFramePayload = 65513;  // 65535 - 16 (tag) - 6 (header)
inline constexpr std::uint8_t kFlagFin = 1;

struct Frame {
  FrameKind kind;
  std::uint32_t stream_id;
  std::uint8_t flags;  // kept as received; only bit 0 means anything
  Bytes payload;       // view into the decrypted message, no copy
  bool fin() const { return (flags & kFlagFin) != 0; }
};

// The header into the first kFrameHeaderSize bytes at `out`, for frames whose
// payload was written in place.
void write_frame_header(std::uint8_t* out, std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags);

// One exact-size allocation; callers never pass more than kMaxFramePayload.
Bytes encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                   std::span<const std::uint8_t> payload);
// CLOSE for a stream: flags 0, no payload.
Bytes close_frame(std::uint32_t stream_id);
Result<Frame> decode_frame(const Bytes& plaintext);

// The DATA frames that carry one message, made lazily: frame(i) encodes the
// i-th fragment when asked. An empty message is one empty frame with FIN.
struct DataFrames {
  std::uint32_t stream_id;
  std::span<const std::uint8_t> message;  // must outlive this object
  std::size_t count() const;
  Bytes frame(std::size_t i) const;
};
DataFrames data_frames(std::uint32_t stream_id, std::span<const std::uint8_t> message);

}  // namespace kiv
