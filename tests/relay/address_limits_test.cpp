// Limits per client address, on a clock the tests move themselves: the
// counts and rates refuse the address over its limit and only it, and the
// table of addresses stays bounded and empties once addresses go quiet.

#include "address_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

namespace ip = boost::asio::ip;
using kiv::relay::AddressTable;
using kiv::relay::Rate;
using kiv::relay::Verdict;
using namespace std::chrono_literals;

const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

ip::address addr(const char* text) { return ip::make_address(text); }

std::size_t entries(const AddressTable& t) { return t.gauges.addresses.load(); }

TEST(AddressLimits, ClientKeysCountMappedIpv4AsIpv4AndIpv6PerSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(kiv::relay::client_key(addr(in)), addr(key)) << in;
}

TEST(AddressLimits, ConnectionsPerAddress) {
  AddressTable t({.connections = 2}, 100);
  const auto a = addr("192.0.2.1"), b = addr("192.0.2.2");
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed);
  const Verdict refused = kiv::relay::admit_connection(t, a, t0);
  EXPECT_EQ(refused.outcome, Verdict::limited);
  EXPECT_GT(refused.retry_after.count(), 0);
  // Another address is not affected; an ended connection frees its place.
  EXPECT_EQ(kiv::relay::admit_connection(t, b, t0).outcome, Verdict::allowed);
  kiv::relay::release_connection(t, a, t0);
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed);
  // Addresses without connections or history leave the table at once (the
  // connections' own rate is history for a few tenths of a second).
  EXPECT_EQ(entries(t), 2u);
  for (int i = 0; i < 2; ++i) kiv::relay::release_connection(t, a, t0 + 1s);
  kiv::relay::release_connection(t, b, t0 + 1s);
  EXPECT_EQ(entries(t), 0u);
}

TEST(AddressLimits, RatesAllowABurstThenOneRequestPerInterval) {
  AddressTable t({.nameplates_per_minute = 4, .joins_per_minute = 1}, 100);
  const auto a = addr("192.0.2.1"), b = addr("192.0.2.2");
  ASSERT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed);
  ASSERT_EQ(kiv::relay::admit_connection(t, b, t0).outcome, Verdict::allowed);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0).outcome, Verdict::allowed) << i;
  Verdict refused = kiv::relay::take(t, a, Rate::nameplates, t0 + 1s);
  EXPECT_EQ(refused.outcome, Verdict::limited);
  EXPECT_EQ(refused.retry_after, 14s);  // one interval (15 s) after the burst, 1 s of it gone
  // The other rate and the other address have their own schedules.
  EXPECT_EQ(kiv::relay::take(t, a, Rate::joins, t0).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::take(t, a, Rate::joins, t0).outcome, Verdict::limited);
  EXPECT_EQ(kiv::relay::take(t, b, Rate::nameplates, t0).outcome, Verdict::allowed);
  // One interval later exactly one more request fits; a minute restores the burst.
  EXPECT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0 + 15s).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0 + 15s).outcome, Verdict::limited);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0 + 75s).outcome, Verdict::allowed) << i;
}

// New connections have a rate of their own, whatever becomes of them: an
// address that opens and closes connections in a loop is refused as one
// that holds them open would be by the count, and another address is not.
TEST(AddressLimits, NewConnectionsHaveARateOfTheirOwn) {
  AddressTable t({.connections_per_minute = 3}, 100);
  const auto a = addr("192.0.2.1"), b = addr("192.0.2.2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed) << i;
    kiv::relay::release_connection(t, a, t0);
  }
  const Verdict refused = kiv::relay::admit_connection(t, a, t0 + 1s);
  EXPECT_EQ(refused.outcome, Verdict::too_often);
  EXPECT_EQ(refused.retry_after, 19s);  // one interval (20 s) after the burst, 1 s of it gone
  EXPECT_EQ(kiv::relay::admit_connection(t, b, t0 + 1s).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0 + 20s).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0 + 20s).outcome, Verdict::too_often);
  // A refused connection holds nothing.
  kiv::relay::release_connection(t, a, t0 + 20s);
  kiv::relay::release_connection(t, b, t0 + 20s);
  EXPECT_EQ(kiv::relay::admit_connection(t, a, t0 + 120s).outcome, Verdict::allowed);
}

// An address that made requests keeps its history after its connections end
// (reconnecting must not reset a rate), and is freed once the history has
// run out, when the table next changes.
TEST(AddressLimits, HistoryOutlivesConnectionsThenTheEntryIsFreed) {
  AddressTable t({.nameplates_per_minute = 2}, 100);
  const auto a = addr("192.0.2.1"), other = addr("192.0.2.9");
  ASSERT_EQ(kiv::relay::admit_connection(t, a, t0).outcome, Verdict::allowed);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0).outcome, Verdict::allowed);
  kiv::relay::release_connection(t, a, t0);
  ASSERT_EQ(kiv::relay::admit_connection(t, a, t0 + 1s).outcome, Verdict::allowed);
  EXPECT_EQ(kiv::relay::take(t, a, Rate::nameplates, t0 + 1s).outcome, Verdict::limited);
  kiv::relay::release_connection(t, a, t0 + 1s);
  EXPECT_EQ(entries(t), 1u);

  ASSERT_EQ(kiv::relay::admit_connection(t, other, t0 + 59s).outcome, Verdict::allowed);
  EXPECT_EQ(entries(t), 2u);  // a's history lasts a minute
  kiv::relay::release_connection(t, other, t0 + 59s);
  ASSERT_EQ(kiv::relay::admit_connection(t, other, t0 + 61s).outcome, Verdict::allowed);
  kiv::relay::release_connection(t, other, t0 + 62s);
  EXPECT_EQ(entries(t), 0u);
  EXPECT_EQ(t.release_order.size(), 0u);
}

TEST(AddressLimits, AFullTableForgetsIdleAddressesFirstAndNeverThoseWithConnections) {
  AddressTable t({.nameplates_per_minute = 1}, 2);
  const auto busy = addr("192.0.2.1"), idle = addr("192.0.2.2"), newcomer = addr("192.0.2.3"), last = addr("192.0.2.4");
  ASSERT_EQ(kiv::relay::admit_connection(t, busy, t0).outcome, Verdict::allowed);
  ASSERT_EQ(kiv::relay::admit_connection(t, idle, t0).outcome, Verdict::allowed);
  ASSERT_EQ(kiv::relay::take(t, idle, Rate::nameplates, t0).outcome, Verdict::allowed);
  kiv::relay::release_connection(t, idle, t0);
  EXPECT_EQ(entries(t), 2u);

  EXPECT_EQ(kiv::relay::admit_connection(t, newcomer, t0 + 1s).outcome, Verdict::allowed);
  EXPECT_EQ(entries(t), 2u);
  EXPECT_EQ(t.gauges.forgotten.load(), 1u);
  // Both entries have connections now: nothing can be forgotten.
  const Verdict full = kiv::relay::admit_connection(t, last, t0 + 2s);
  EXPECT_EQ(full.outcome, Verdict::table_full);
  EXPECT_GT(full.retry_after.count(), 0);
  // Known addresses still work within their own limits.
  EXPECT_EQ(kiv::relay::take(t, busy, Rate::nameplates, t0 + 2s).outcome, Verdict::allowed);
}

}  // namespace
