/*
 * Checks the frame format in both directions. Literal byte arrays are compared with what
 * encode_frame writes, and others are fed to decode_frame for either the parsed fields or the
 * exact error text. Splitting is checked by a round trip: data_frames cuts a message up, each
 * piece is decoded, and the payloads are joined and compared with the original.
 */
#include <gtest/gtest.h>

#include "session/frame.hpp"

using namespace kiv;

namespace {
Bytes bytes(std::vector<std::uint8_t> v) { return Bytes::adopt(std::move(v)); }
}  // namespace

// The header is six bytes: the kind, the stream id with its high byte first, then the flags. So
// kind 2, stream 1, fin and "abc" come to nine bytes, and an empty payload leaves just the header.
TEST(Frame, EncodeLayout) {
  EXPECT_EQ(encode_frame(2, 1, kFlagFin, as_bytes("abc")), bytes({2, 0, 0, 0, 1, 1, 'a', 'b', 'c'}));
  EXPECT_EQ(encode_frame(4, 0, 0, {}), bytes({4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_frame(3, 0xFFFFFFFF, 0, {}), bytes({3, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

// Length is judged before kind: {9} reports a short frame although 9 is no known kind either.
// Stream bytes 0, 0, 1, 0 decode to 256. Flag bits other than fin, such as 0x80, come through
// unchanged.
TEST(Frame, Decode) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::string error;  // empty: decodes
    FrameKind kind = FrameKind::open;
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::string payload;
  } cases[] = {
      {{3, 0, 0, 0, 7, 0}, "", FrameKind::close, 7, 0, ""},
      {{2, 0, 0, 1, 0, 3, 'h', 'i'}, "", FrameKind::data, 256, 3, "hi"},
      {{1, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "", FrameKind::open, 0xFFFFFFFF, 0, ""},
      {{4, 0, 0, 0, 0, 0x80, 'v'}, "", FrameKind::version, 0, 0x80, "v"},
      {{2, 0, 0, 0, 1}, "frame too short"},
      {{9}, "frame too short"},
      {{}, "frame too short"},
      {{0, 0, 0, 0, 1, 0}, "unknown frame kind 0"},
      {{5, 0, 0, 0, 1, 0}, "unknown frame kind 5"},
      {{255, 0, 0, 0, 1, 0, 1}, "unknown frame kind 255"},
  };
  for (const auto& c : cases) {
    const Bytes input = Bytes::copy(c.input);
    auto r = decode_frame(input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->stream_id, c.stream_id);
    EXPECT_EQ(r->flags, c.flags);
    EXPECT_EQ(r->payload.view(), c.payload);
    // The payload is a view into the input buffer.
    if (!c.payload.empty()) {
      EXPECT_EQ(r->payload.data(), input.data() + kFrameHeaderSize);
    }
  }
  // Flags 3 is the fin bit plus another, so fin() has to test the bit, not compare the whole byte.
  EXPECT_TRUE(decode_frame(Bytes::copy(std::vector<std::uint8_t>{2, 0, 0, 0, 1, 3}))->fin());
}

// An empty message still makes one frame, since something must carry fin, while an exact multiple
// of the maximum gets no empty frame at the end.
TEST(Frame, DataFramesSplitMessages) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> payloads;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {kMaxFramePayload, {kMaxFramePayload}},
      {kMaxFramePayload + 1, {kMaxFramePayload, 1}},
      {2 * kMaxFramePayload, {kMaxFramePayload, kMaxFramePayload}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> message(c.size);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const auto frames = data_frames(42, message);
    ASSERT_EQ(frames.count(), c.payloads.size()) << c.size;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < frames.count(); ++i) {
      const Bytes encoded = frames.frame(i);
      EXPECT_LE(encoded.size(), kFrameHeaderSize + kMaxFramePayload);
      auto f = decode_frame(encoded);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, FrameKind::data);
      EXPECT_EQ(f->stream_id, 42u);
      EXPECT_EQ(f->flags, i + 1 == frames.count() ? kFlagFin : 0);
      EXPECT_EQ(f->payload.size(), c.payloads[i]);
      joined.insert(joined.end(), f->payload.span().begin(), f->payload.span().end());
    }
    EXPECT_EQ(joined, message) << c.size;
  }
}
