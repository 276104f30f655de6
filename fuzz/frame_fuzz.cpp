// decode_frame over arbitrary plaintext: either a clear error or a frame that
// encodes back to the same bytes; data_frames over the same bytes reassembles
// to the message.
#include "fuzz_check.hpp"
#include "session/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const Bytes input = Bytes::copy(fuzz::as_span(data, size));
  auto frame = decode_frame(input);
  if (!frame) {
    FUZZ_CHECK(!frame.error().chain().empty());
    FUZZ_CHECK(size < kFrameHeaderSize || data[0] < 1 || data[0] > 4);
  } else {
    FUZZ_CHECK(frame->payload.size() == size - kFrameHeaderSize);
    const Bytes again =
        encode_frame(static_cast<std::uint8_t>(frame->kind), frame->stream_id, frame->flags, frame->payload.span());
    FUZZ_CHECK(again.view() == input.view());
  }

  // The fragments of a message, decoded and joined, give the message back.
  const auto frames = data_frames(7, input.span());
  std::string joined;
  for (std::size_t i = 0; i < frames.count(); ++i) {
    auto part = decode_frame(frames.frame(i));
    FUZZ_CHECK(part && part->kind == FrameKind::data && part->stream_id == 7);
    FUZZ_CHECK(part->payload.size() <= kMaxFramePayload);
    FUZZ_CHECK(part->fin() == (i + 1 == frames.count()));
    joined += part->payload.view();
  }
  FUZZ_CHECK(joined == input.view());
  return 0;
}
