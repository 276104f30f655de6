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

namespace {

using kiv::WholeMessage;

// The capacity of every partial buffer, summed afresh.
std::size_t capacities(const Reassembly& r) {
  std::size_t sum = 0;
  for (const auto& [id, buffer] : r.partial) sum += buffer.capacity();
  return sum;
}

}  // namespace

// What is held is the storage of the buffers, not the bytes received. A
// stream's message of several MiB grows, once past the move to a mapping of
// its own, in whole huge pages and by about a quarter at a time: never more
// room ahead of its contents than a quarter of them plus a huge page, and
// `held` is the sum of the capacities throughout. The finished message
// keeps the huge pages its contents end in, and says so; nothing else is
// left held.
TEST(Reassembly, HeldIsTheCapacityOfTheBuffersAndStaysCloseToTheContents) {
  constexpr std::size_t kGrain = kiv::GrowableBytes::kMappedGrain;
  Reassembly r;
  const auto message = message_of(5 * 1024 * 1024 + 3, 4);
  WholeMessage whole;
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t n = std::min(kiv::kMaxFramePayload, message.size() - at);
    const bool fin = at + n == message.size();
    ASSERT_EQ(r.add(piece(1, message, at, n, fin), whole), fin ? Outcome::whole : Outcome::partial);
    at += n;
    if (fin) break;
    ASSERT_EQ(r.held, capacities(r));
    const auto& buffer = r.partial.at(1);
    if (buffer.mapped()) {
      EXPECT_EQ(buffer.capacity() % kGrain, 0u);
      EXPECT_LE(buffer.capacity(), buffer.size() + buffer.size() / 4 + kGrain);
    }
  }
  EXPECT_EQ(whole.bytes.size(), message.size());
  EXPECT_EQ(whole.held, 3 * kGrain);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), whole.bytes.data()));
  EXPECT_EQ(r.held, 0u);
}

// A budget bounds the storage one frame may add. Growth ahead of the contents
// stops at the budget, a frame that needs more than the budget adds nothing
// (and leaves the partial message as it was), and room already there costs
// nothing. A message in one frame is a view of it and holds its size.
TEST(Reassembly, ABudgetBoundsWhatAFrameMayAddToTheStorage) {
  const auto m = message_of(4000, 5);
  struct Step {
    std::uint32_t stream;
    std::size_t offset, length;
    bool fin;
    std::size_t budget;
    Outcome outcome;
    std::size_t held_after;
    std::size_t growth_before;  // what growth() said first
  };
  const Step steps[] = {
      {1, 0, 100, false, 1000, Outcome::partial, 100, 100},       // a new buffer holds exactly its first fragment
      {1, 100, 100, false, 1000, Outcome::partial, 200, 100},     // doubles
      {1, 200, 300, false, 150, Outcome::over_budget, 200, 300},  // needs 300 more, only 150 left
      {1, 200, 100, false, 150, Outcome::partial, 350, 100},      // would double to 400; the budget allows 350
      {2, 0, 10, true, 9, Outcome::over_budget, 350, 10},         // a whole one-frame message past the budget
      {2, 0, 10, true, 10, Outcome::whole, 350, 10},              // exactly the budget
      {1, 300, 0, false, 0, Outcome::partial, 350, 0},            // an empty fragment needs no room
      {1, 300, 40, false, 0, Outcome::partial, 350, 0},           // nor one that fits the room there
      {1, 340, 60, true, 50, Outcome::whole, 0, 50},              // the message is done and holds its size
  };
  Reassembly r;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "stream " << s.stream << " at " << s.offset << " budget " << s.budget);
    const Frame frame = piece(s.stream, m, s.offset, s.length, s.fin);
    EXPECT_EQ(r.growth(frame), s.growth_before);
    WholeMessage whole;
    ASSERT_EQ(r.add(frame, whole, s.budget), s.outcome);
    EXPECT_EQ(r.held, s.held_after);
    EXPECT_EQ(r.held, capacities(r));
    if (s.outcome == Outcome::whole) {
      EXPECT_EQ(whole.held, whole.bytes.size());
      EXPECT_TRUE(std::equal(whole.bytes.data(), whole.bytes.data() + whole.bytes.size(),
                             m.begin() + (s.stream == 1 ? 0 : static_cast<std::ptrdiff_t>(s.offset))));
    }
  }
  EXPECT_TRUE(r.partial.empty());
}

// Small buffers live on the heap, until what is held reaches `mapped_above`:
// from then on a buffer that grows takes a mapping of its own, whose memory
// goes back to the OS when freed, so that many messages growing side by side
// leave no free heap blocks behind.
TEST(Reassembly, PastMappedAboveGrowingBuffersTakeMappings) {
  const auto m = message_of(3000, 6);
  Reassembly r;
  r.mapped_above = 1000;
  WholeMessage whole;
  ASSERT_EQ(r.add(piece(1, m, 0, 999, false), whole), Outcome::partial);
  ASSERT_EQ(r.add(piece(2, m, 0, 100, false), whole), Outcome::partial);  // 999 held: still the heap
  EXPECT_FALSE(r.partial.at(2).mapped());
  ASSERT_EQ(r.add(piece(3, m, 0, 100, false), whole), Outcome::partial);  // 1099 held
  EXPECT_TRUE(r.partial.at(3).mapped());
  EXPECT_EQ(r.partial.at(3).capacity(), 100u);  // exactly the room asked for, not a huge page
  ASSERT_EQ(r.add(piece(2, m, 100, 150, false), whole), Outcome::partial);
  EXPECT_TRUE(r.partial.at(2).mapped());
  EXPECT_FALSE(r.partial.at(1).mapped());  // a buffer that does not grow stays where it is
  ASSERT_EQ(r.add(piece(2, m, 250, 10, true), whole), Outcome::whole);
  EXPECT_EQ(whole.held, 260u);
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 260, whole.bytes.data()));
  EXPECT_EQ(r.held, capacities(r));
}
