// The registry's count of connections waiting alone per client address: the
// limit holds at join time too (after the upgrade, when the check before it
// may be stale), a refused join changes nothing, and every way of ending a
// wait gives the place back.

#include "registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace {

namespace ip = boost::asio::ip;
using kiv::relay::Conn;
using kiv::relay::ConnPtr;
using kiv::relay::JoinStatus;
using kiv::relay::Kind;
using kiv::relay::Registry;

const ip::address kAbuser = ip::make_address("192.0.2.1");
const ip::address kOther = ip::make_address("192.0.2.2");

std::string channel(int n) { return std::string(25, 'a') + static_cast<char>('a' + n); }

struct RegistryTest : ::testing::Test {
  RegistryTest() { r.max_waiting_per_address = 1; }

  ConnPtr conn(Kind kind, std::string key, int slot, const ip::address& client) {
    return std::make_shared<Conn>(io.get_executor(), kind, std::move(key), slot, next_id++, client);
  }
  // Checks before the upgrade, then joins, as the relay does; both must agree.
  JoinStatus enter(const ConnPtr& c) {
    const JoinStatus checked = kiv::relay::check_join(r, c->kind, c->key, c->slot, c->client);
    const JoinStatus joined = kiv::relay::join(r, c).status;
    EXPECT_EQ(checked, joined);
    return joined;
  }
  std::size_t waiting(const ip::address& a) {
    auto it = r.waiting_by_address.find(a);
    return it == r.waiting_by_address.end() ? 0 : it->second;
  }

  boost::asio::io_context io;
  Registry r;
  std::uint64_t next_id = 1;
};

TEST_F(RegistryTest, ALoneChannelConnectionHoldsAPlaceUntilItsPartnerComes) {
  auto host = conn(Kind::channel, channel(1), 0, kAbuser);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  EXPECT_EQ(waiting(kAbuser), 1u);
  EXPECT_EQ(enter(conn(Kind::channel, channel(2), 0, kAbuser)), JoinStatus::waiting_limit);
  // Other addresses, and connections that meet a partner, are let in.
  EXPECT_EQ(enter(conn(Kind::channel, channel(3), 0, kOther)), JoinStatus::joined);
  auto client = conn(Kind::channel, channel(1), 1, kAbuser);
  ASSERT_EQ(enter(client), JoinStatus::joined);
  EXPECT_EQ(waiting(kAbuser), 0u);
  EXPECT_EQ(enter(conn(Kind::channel, channel(4), 0, kAbuser)), JoinStatus::joined);
  // Leaving frees the place: the partner is evicted with it.
  ASSERT_EQ(kiv::relay::leave(r, client), host);
  EXPECT_EQ(kiv::relay::leave(r, host), nullptr);
  EXPECT_EQ(waiting(kAbuser), 1u);
}

// Newest wins: a host reconnecting while its old connection still waits
// takes over that place, while one that would break up a joined channel and
// be left alone is refused without evicting anybody.
TEST_F(RegistryTest, ReplacementsCountWhatTheyLeaveBehind) {
  auto old_host = conn(Kind::channel, channel(1), 0, kAbuser);
  ASSERT_EQ(enter(old_host), JoinStatus::joined);
  auto new_host = conn(Kind::channel, channel(1), 0, kAbuser);
  auto replacing = kiv::relay::join(r, new_host);
  ASSERT_EQ(replacing.status, JoinStatus::joined);
  EXPECT_TRUE(replacing.replaced);
  EXPECT_EQ(waiting(kAbuser), 1u);
  EXPECT_EQ(kiv::relay::leave(r, old_host), nullptr);
  EXPECT_EQ(waiting(kAbuser), 1u);

  auto host = conn(Kind::channel, channel(2), 0, kOther);
  auto client = conn(Kind::channel, channel(2), 1, kOther);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  ASSERT_EQ(enter(client), JoinStatus::joined);
  auto intruder = conn(Kind::channel, channel(2), 0, kAbuser);
  EXPECT_EQ(enter(intruder), JoinStatus::waiting_limit);
  EXPECT_FALSE(host->evicted);
  EXPECT_FALSE(client->evicted);
  EXPECT_EQ(client->partner, host);
}

TEST_F(RegistryTest, TheFirstSideOfAPairingWaitsTheSecondDoesNot) {
  auto a = kiv::relay::issue_nameplate(r, std::chrono::minutes(1));
  auto b = kiv::relay::issue_nameplate(r, std::chrono::minutes(1));
  ASSERT_TRUE(a && b);
  auto first = conn(Kind::pair, *a, 0, kAbuser);
  ASSERT_EQ(enter(first), JoinStatus::joined);
  EXPECT_EQ(enter(conn(Kind::pair, *b, 0, kAbuser)), JoinStatus::waiting_limit);
  auto second = conn(Kind::pair, *a, 0, kAbuser);
  ASSERT_EQ(enter(second), JoinStatus::joined);
  EXPECT_EQ(waiting(kAbuser), 0u);
  EXPECT_EQ(kiv::relay::leave(r, first), second);
  EXPECT_EQ(kiv::relay::leave(r, second), nullptr);
  EXPECT_TRUE(r.waiting_by_address.empty());
}

TEST_F(RegistryTest, BytesBeforeReadyAreBounded) {
  r.max_bytes_before_ready = 100;
  auto host = conn(Kind::channel, channel(1), 0, kOther);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  const std::string part(60, 'x');
  EXPECT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(part)).action, kiv::relay::Handoff::held);
  EXPECT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(part)).action, kiv::relay::Handoff::overflow);
  EXPECT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(part.substr(0, 40))).action,
            kiv::relay::Handoff::held);
  auto joined = kiv::relay::join(r, conn(Kind::channel, channel(1), 1, kOther));
  ASSERT_EQ(joined.partner_pending.size(), 2u);
}

// A lone waiter taken out for re-hashing gives its place back at once: the
// partner that arrives next waits for a fresh connection instead of meeting
// the one being closed. A connection that has met its partner stays.
TEST_F(RegistryTest, ALoneWaiterTakenOutForRehashingLeavesNothingBehind) {
  auto host = conn(Kind::channel, channel(1), 0, kAbuser);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  ASSERT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(std::string("early"))).action,
            kiv::relay::Handoff::held);
  ASSERT_TRUE(kiv::relay::evict_if_alone(r, host));
  EXPECT_TRUE(host->evicted);
  EXPECT_TRUE(host->pending.empty());
  EXPECT_EQ(waiting(kAbuser), 0u);
  EXPECT_EQ(r.gauges.waiting_channels.load(), 0u);
  EXPECT_TRUE(r.channels.empty());
  EXPECT_FALSE(kiv::relay::evict_if_alone(r, host));  // once only

  auto client = conn(Kind::channel, channel(1), 1, kOther);
  auto joined = kiv::relay::join(r, client);
  ASSERT_EQ(joined.status, JoinStatus::joined);
  EXPECT_EQ(joined.partner, nullptr);
  EXPECT_TRUE(joined.partner_pending.empty());
  EXPECT_EQ(kiv::relay::leave(r, host), nullptr);  // its task ends later without touching the channel
  EXPECT_EQ(waiting(kOther), 1u);

  auto new_host = conn(Kind::channel, channel(1), 0, kAbuser);
  ASSERT_EQ(kiv::relay::join(r, new_host).partner, client);
  EXPECT_FALSE(kiv::relay::evict_if_alone(r, client));
  EXPECT_FALSE(kiv::relay::evict_if_alone(r, new_host));
  EXPECT_EQ(r.gauges.joined_channels.load(), 1u);
}

}  // namespace
