#include "session/reassembly.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using kiv::Bytes;
using kiv::Frame;
using kiv::FrameKind;
using kiv::Reassembly;
using Outcome = Reassembly::Outcome;

std::vector<std::uint8_t> message_of(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return v;
}

Frame piece(std::uint32_t stream, const std::vector<std::uint8_t>& m, std::size_t offset, std::size_t len,
            bool fin) {
  return Frame{FrameKind::data, stream, static_cast<std::uint8_t>(fin ? kiv::kFlagFin : 0),
               Bytes::copy(std::span(m.data() + offset, len))};
}

// Two streams' messages, one small and one of several MiB (so it moves to a
// mapping of its own on the way), cut into full-size fragments and
// interleaved, come back whole and in order; what is held drops back to
// nothing, and a stream that passes the cap is dropped without touching the
// other.
TEST(Reassembly, InterleavedStreamsComeBackWholeAndTheCapDropsOnlyTheirOwn) {
  Reassembly r;
  const auto big = message_of(3 * 1024 * 1024 + 17, 1);
  const auto small = message_of(3 * kiv::kMaxFramePayload / 2, 2);
  std::size_t big_at = 0, small_at = 0;
  Bytes big_out, small_out;
  while (big_at < big.size() || small_at < small.size()) {
    if (big_at < big.size()) {
      const std::size_t n = std::min(kiv::kMaxFramePayload, big.size() - big_at);
      const bool fin = big_at + n == big.size();
      ASSERT_EQ(r.add(piece(1, big, big_at, n, fin), big_out), fin ? Outcome::whole : Outcome::partial);
      big_at += n;
    }
    if (small_at < small.size()) {
      const std::size_t n = std::min(kiv::kMaxFramePayload, small.size() - small_at);
      const bool fin = small_at + n == small.size();
      ASSERT_EQ(r.add(piece(3, small, small_at, n, fin), small_out), fin ? Outcome::whole : Outcome::partial);
      small_at += n;
    }
  }
  ASSERT_EQ(big_out.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), big_out.data()));
  ASSERT_EQ(small_out.size(), small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), small_out.data()));
  EXPECT_EQ(r.held, 0u);
  EXPECT_TRUE(r.partial.empty());

  r.cap = 2 * kiv::kMaxFramePayload;
  const auto over = message_of(3 * kiv::kMaxFramePayload, 3);
  Bytes out;
  ASSERT_EQ(r.add(piece(5, over, 0, kiv::kMaxFramePayload, false), out), Outcome::partial);
  ASSERT_EQ(r.add(piece(7, small, 0, 10, false), out), Outcome::partial);
  ASSERT_EQ(r.add(piece(5, over, kiv::kMaxFramePayload, kiv::kMaxFramePayload, false), out), Outcome::partial);
  EXPECT_EQ(r.add(piece(5, over, 2 * kiv::kMaxFramePayload, 1, true), out), Outcome::too_large);
  EXPECT_EQ(r.held, 10u);
  ASSERT_EQ(r.add(piece(7, small, 10, 5, true), out), Outcome::whole);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 15, out.data()));
  EXPECT_EQ(r.held, 0u);
}

}  // namespace
