#include "base/growable_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace {

using kiv::GrowableBytes;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Pieces of the sizes given, each filled with its own pattern, must come
// back byte for byte, on the heap and after moving into (and growing) a
// mapping of their own.
TEST(GrowableBytes, KeepsEveryByteInOrderAcrossEveryWayOfGrowing) {
  constexpr std::size_t kFrom = GrowableBytes::kMappedFrom;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    bool mapped;
  };
  const Case cases[] = {
      {"small pieces stay on the heap", {1, 100, 65536, 3}, false},
      {"one byte short of the mapping", {kFrom - 1}, false},
      {"reaching the mapping exactly", {kFrom - 10, 10}, true},
      {"one piece larger than the doubled mapping", {10, 5 * kFrom}, true},
      {"many pieces growing the mapping several times", std::vector<std::size_t>(130, 65536 + 7), true},
      {"empty pieces in between", {0, kFrom, 0, 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowableBytes g;
    std::vector<std::uint8_t> expected;
    std::uint8_t seed = 1;
    for (std::size_t n : c.pieces) {
      const auto piece = pattern(n, seed++);
      g.append(piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
      ASSERT_EQ(g.size(), expected.size());
    }
    EXPECT_EQ(g.mapped(), c.mapped);
    // The frozen bytes outlive the builder (moved from, then destroyed).
    kiv::Bytes frozen;
    {
      GrowableBytes moved(std::move(g));
      frozen = std::move(moved).freeze();
    }
    ASSERT_EQ(frozen.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frozen.data()));
  }
}

// A builder that is dropped, or overwritten by another, frees what it held;
// under AddressSanitizer a mapping unmapped twice or a heap buffer leaked
// would show here.
TEST(GrowableBytes, MoveAssignmentAndDestructionReleaseWhatWasHeld) {
  GrowableBytes a, b;
  a.append(pattern(3 * GrowableBytes::kMappedFrom, 0));
  b.append(pattern(10, 5));
  b = std::move(a);
  EXPECT_TRUE(b.mapped());
  EXPECT_EQ(b.size(), 3 * GrowableBytes::kMappedFrom);
  GrowableBytes c;
  c.append(pattern(2 * GrowableBytes::kMappedFrom, 9));
  c = GrowableBytes();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.mapped());
  const kiv::Bytes frozen = std::move(b).freeze();
  EXPECT_EQ(frozen[GrowableBytes::kMappedFrom], static_cast<std::uint8_t>(GrowableBytes::kMappedFrom & 0xff));
}

// The way a reader fills it: room prepared generously, less committed. Only
// committed bytes count, later room continues after them, and a small message
// frozen from a generous prepare holds about its own size, not the room.
TEST(GrowableBytes, PreparedRoomCountsOnlyWhatIsCommittedAndFreezesTight) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> steps;  // prepared, committed
  };
  const Case cases[] = {
      {"one small message", {{1536, 50}}},
      {"a read that crosses into the mapping", {{1536, 1536}, {3 * GrowableBytes::kMappedFrom, 2 * GrowableBytes::kMappedFrom}}},
      {"nothing committed", {{1536, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowableBytes g;
    std::vector<std::uint8_t> expected;
    std::uint8_t seed = 3;
    for (auto [prepared, committed] : c.steps) {
      auto room = g.prepare(prepared);
      ASSERT_EQ(room.size(), prepared);
      const auto piece = pattern(committed, seed++);
      std::copy(piece.begin(), piece.end(), room.begin());
      g.commit(committed);
      expected.insert(expected.end(), piece.begin(), piece.end());
      ASSERT_EQ(g.size(), expected.size());
    }
    const kiv::Bytes frozen = std::move(g).freeze();
    ASSERT_EQ(frozen.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frozen.data()));
    if (!frozen.empty() && frozen.size() < GrowableBytes::kMappedFrom) {
      EXPECT_LT(kiv::test::heap_block_size(const_cast<std::uint8_t*>(frozen.data())), frozen.size() + 64);
    }
  }
}

// An owner that counts what its buffers hold grows them by its own rule:
// room of exactly the size asked for (on the heap below the mapping size, in
// a mapping from it on, a mapping staying one), contents kept through every
// move; and trimmed to the contents afterwards, on the heap and in a small
// mapping, while a large mapping keeps the huge pages its contents end in.
TEST(GrowableBytes, ExactRoomAndTrimmingKeepTheContents) {
  constexpr std::size_t kFrom = GrowableBytes::kMappedFrom;
  struct Case {
    const char* name;
    std::size_t contents;
    std::vector<std::size_t> reserves;  // in order; smaller than the capacity: nothing happens
    bool mapped;
    std::size_t kept = 0;  // capacity once trimmed (filled, then half consumed); 0: the size
  };
  const Case cases[] = {
      {"heap, exactly", 100, {300}, false},
      {"heap, asking for less changes nothing", 100, {300, 200}, false},
      {"heap to a mapping", 100, {300, kFrom + 5}, true},
      {"a mapping grows exactly", 10, {kFrom, kFrom + kFrom / 4, 3 * kFrom + 1}, true},
      {"a large mapping keeps whole huge pages", 10, {5 * kFrom + 7}, true, 2 * GrowableBytes::kMappedGrain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowableBytes g;
    const auto contents = pattern(c.contents, 7);
    g.append(contents);
    std::size_t expected_capacity = g.capacity();
    for (std::size_t n : c.reserves) {
      g.reserve_exactly(n);
      expected_capacity = std::max(expected_capacity, n);
      EXPECT_EQ(g.capacity(), expected_capacity);
    }
    EXPECT_EQ(g.mapped(), c.mapped);
    // The room is used as it is: no growth for what fits.
    const auto more = pattern(g.capacity() - g.size(), 9);
    g.append(more);
    EXPECT_EQ(g.capacity(), expected_capacity);
    g.consume(g.size() / 2);
    g.shrink_to_fit();
    EXPECT_EQ(g.capacity(), c.kept ? c.kept : g.size());
    EXPECT_EQ(g.mapped(), c.mapped);
    std::vector<std::uint8_t> all(contents);
    all.insert(all.end(), more.begin(), more.end());
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
    const kiv::Bytes frozen = std::move(g).freeze();
    ASSERT_EQ(frozen.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), frozen.data()));
  }
  GrowableBytes empty;
  empty.reserve_exactly(5000);
  empty.shrink_to_fit();
  EXPECT_EQ(empty.capacity(), 0u);
}

}  // namespace
