// Which connection a full relay closes for a newcomer: from the block
// (IPv4 /24, IPv6 /48) holding the most evictable connections, the address
// in it holding the most, its oldest connection; and never from a holder
// that has no more than the newcomer's own, or only a few.

#include "eviction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "address_limits.hpp"

namespace {

namespace ip = boost::asio::ip;
using kiv::relay::EvictableKind;
using kiv::relay::EvictionTable;
using kiv::relay::kMinEvictable;

ip::address key(const char* text) { return kiv::relay::client_key(ip::make_address(text)); }

struct EvictionTest : ::testing::Test {
  // `count` connections still opening from `address`, each with the next id.
  void hold(const char* address, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto o = std::make_shared<kiv::relay::Opening>(io.get_executor(), next_id++, key(address));
      kiv::relay::add_evictable(t, o->client, o->id, {EvictableKind::request, nullptr, o});
    }
  }
  // The victim's address and id for a newcomer from `newcomer`, or none.
  std::optional<std::pair<ip::address, std::uint64_t>> victim(const char* newcomer) {
    auto v = kiv::relay::take_victim(t, key(newcomer));
    if (!v) return std::nullopt;
    return std::pair{v->opening->client, v->opening->id};
  }

  boost::asio::io_context io;
  EvictionTable t;
  std::uint64_t next_id = 1;
};

TEST_F(EvictionTest, TheBiggestHolderGivesUpItsOldestConnection) {
  hold("192.0.2.1", 5);     // ids 1-5
  hold("198.51.100.1", 6);  // ids 6-11
  hold("198.51.100.2", 2);  // 12-13: that block holds 8 in all
  hold("203.0.113.1", 6);   // 14-19
  EXPECT_EQ(victim("10.0.0.1"), std::pair(key("198.51.100.1"), std::uint64_t{6}));
  EXPECT_EQ(victim("10.0.0.1"), std::pair(key("198.51.100.1"), std::uint64_t{7}));
  EXPECT_EQ(kiv::relay::evictable_held(t, key("198.51.100.2")), std::pair(std::size_t{2}, std::size_t{6}));
  hold("203.0.113.1", 1);  // 7 now, against 6
  EXPECT_EQ(victim("10.0.0.1"), std::pair(key("203.0.113.1"), std::uint64_t{14}));
  EXPECT_EQ(t.size, 17u);
}

// Holdings against the newcomer's own: a newcomer never takes from a block
// that holds less than two more than its own block, nor, within its own
// block, from an address that holds less than two more than its own
// address. Holders of fewer than kMinEvictable keep theirs whatever comes.
TEST_F(EvictionTest, NobodyGivesUpToANewcomerHoldingAsMuchOrToFewHeld) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, std::size_t>> held;
    const char* newcomer;
    const char* victim;  // null: none
  } cases[] = {
      {"few held, newcomer holds none", {{"192.0.2.1", kMinEvictable - 1}}, "10.0.0.1", nullptr},
      {"enough held", {{"192.0.2.1", kMinEvictable}}, "10.0.0.1", "192.0.2.1"},
      {"newcomer's block one less", {{"192.0.2.1", 6}, {"10.0.0.9", 5}}, "10.0.0.1", nullptr},
      {"newcomer's block two less", {{"192.0.2.1", 6}, {"10.0.0.9", 4}}, "10.0.0.1", "192.0.2.1"},
      {"a NAT's own host reconnecting", {{"192.0.2.1", 30}}, "192.0.2.1", nullptr},
      {"same block, the newcomer's address holds most", {{"192.0.2.1", 30}, {"192.0.2.2", 6}}, "192.0.2.1",
       nullptr},
      {"same block, another address holds two more", {{"192.0.2.1", 30}, {"192.0.2.2", 28}}, "192.0.2.2",
       "192.0.2.1"},
      {"same block, another address holds one more", {{"192.0.2.1", 30}, {"192.0.2.2", 29}}, "192.0.2.2",
       nullptr},
      {"/64s of one /48 count together", {{"2001:db8:0:1::1", 3}, {"2001:db8:0:2::1", 1}}, "2001:db8:1::1",
       "2001:db8:0:1::"},
      {"but one /64 is one address", {{"2001:db8:0:1::1", 2}, {"2001:db8:0:1::2", 2}}, "2001:db8:0:2::1",
       "2001:db8:0:1::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t = EvictionTable();
    for (const auto& [address, count] : c.held) hold(address, count);
    const auto got = victim(c.newcomer);
    if (!c.victim) {
      EXPECT_FALSE(got) << got->first.to_string();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, key(c.victim));
    }
  }
}

// Entries come and go with their connections; a block goes with its last.
TEST_F(EvictionTest, RemovingEveryEntryEmptiesTheTable) {
  hold("192.0.2.1", 2);
  hold("192.0.2.2", 1);
  hold("2001:db8::1", 1);
  EXPECT_TRUE(kiv::relay::remove_evictable(t, key("192.0.2.1"), 2));
  EXPECT_FALSE(kiv::relay::remove_evictable(t, key("192.0.2.1"), 2)) << "once only";
  EXPECT_FALSE(kiv::relay::remove_evictable(t, key("192.0.2.2"), 1)) << "not its id";
  for (auto [address, id] : {std::pair{"192.0.2.1", 1}, {"192.0.2.2", 3}, {"2001:db8::1", 4}})
    EXPECT_TRUE(kiv::relay::remove_evictable(t, key(address), static_cast<std::uint64_t>(id))) << address;
  EXPECT_EQ(t.size, 0u);
  EXPECT_TRUE(t.blocks.empty());
  EXPECT_TRUE(t.ranking.empty());
}

}  // namespace
