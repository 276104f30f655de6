// The registry's count of connections waiting alone per client address: the
// limit holds at join time too (after the upgrade, when the check before it
// may be stale), a refused join changes nothing, and every way of ending a
// wait gives the place back. Nameplates: open to two connections only,
// released when their first connection leaves alone or when they expire, and
// drawn from a range that widens as more are live or as joins fail; time is
// the test's own clock.

#include "registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using kiv::relay::Clock;
using kiv::relay::Conn;
using kiv::relay::ConnPtr;
using kiv::relay::JoinStatus;
using kiv::relay::Kind;
using kiv::relay::Registry;

const ip::address kAbuser = ip::make_address("192.0.2.1");
const ip::address kOther = ip::make_address("192.0.2.2");

std::string channel(int n) { return std::string(25, 'a') + static_cast<char>('a' + n); }

struct RegistryTest : ::testing::Test {
  RegistryTest() {
    r.max_waiting_per_address = 1;
    r.now = [this] { return now; };
  }

  // Linked partners point at each other; in the relay their tasks unlink
  // them when they leave, here the fixture does.
  ~RegistryTest() override {
    for (auto& c : made) c->partner.reset();
  }

  ConnPtr conn(Kind kind, std::string key, int slot, const ip::address& client) {
    made.push_back(std::make_shared<Conn>(io.get_executor(), kind, std::move(key), slot, next_id++, client));
    return made.back();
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

  std::string issue() {
    auto n = kiv::relay::issue_nameplate(r, std::chrono::minutes(10));
    EXPECT_TRUE(n);
    return n.value_or("");
  }
  // A pairing join that the check before the upgrade refuses.
  JoinStatus refused_join(const std::string& nameplate, const ip::address& client = kAbuser) {
    return kiv::relay::check_join(r, Kind::pair, nameplate, 0, client);
  }

  boost::asio::io_context io;
  std::vector<ConnPtr> made;
  Registry r;
  std::uint64_t next_id = 1;
  Clock::time_point now = Clock::now();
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

// Consumed once both sides are there: a third connection is refused and
// leaves the pair as it was; when the pair ends, the nameplate is gone.
TEST_F(RegistryTest, ANameplateTakesTwoConnectionsOnly) {
  const std::string n = issue();
  EXPECT_EQ(refused_join(n + "0"), JoinStatus::not_found);  // never issued
  auto host = conn(Kind::pair, n, 0, kOther);
  auto client = conn(Kind::pair, n, 0, kOther);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  ASSERT_EQ(enter(client), JoinStatus::joined);
  EXPECT_EQ(enter(conn(Kind::pair, n, 0, kAbuser)), JoinStatus::conflict);
  EXPECT_EQ(host->partner, client);
  EXPECT_EQ(client->partner, host);
  EXPECT_FALSE(host->evicted || client->evicted);
  EXPECT_EQ(kiv::relay::leave(r, client), host);
  EXPECT_EQ(refused_join(n), JoinStatus::not_found);
  EXPECT_EQ(kiv::relay::leave(r, host), nullptr);
  EXPECT_EQ(r.gauges.nameplates.load(), 0u);
}

// A host that leaves before its client came takes its nameplate along; one
// that nobody joins lasts its lifetime. A connection waiting past that keeps
// its nameplate from being issued again, but nobody may join it any more.
TEST_F(RegistryTest, NameplatesAreReleasedWhenTheirHostLeavesOrTheyExpire) {
  const std::string left = issue(), unused = issue(), waited = issue();
  auto host = conn(Kind::pair, left, 0, kOther);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  EXPECT_EQ(kiv::relay::leave(r, host), nullptr);
  EXPECT_EQ(refused_join(left), JoinStatus::not_found);
  EXPECT_EQ(r.gauges.nameplates.load(), 2u);

  auto patient = conn(Kind::pair, waited, 0, kOther);
  ASSERT_EQ(enter(patient), JoinStatus::joined);
  now += std::chrono::minutes(10) - std::chrono::milliseconds(1);
  EXPECT_EQ(refused_join(unused), JoinStatus::joined);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(refused_join(unused), JoinStatus::not_found);
  EXPECT_EQ(enter(conn(Kind::pair, waited, 0, kAbuser)), JoinStatus::not_found);
  const std::string fresh = issue();  // purges what expired
  // The freed number may come out again, as a new nameplate.
  if (fresh != unused) {
    EXPECT_EQ(r.nameplates.count(unused), 0u);
  }
  EXPECT_EQ(r.nameplates.size(), 2u);  // the one still waited on, and the new one
  EXPECT_EQ(r.nameplates.count(waited), 1u);
  EXPECT_EQ(kiv::relay::leave(r, patient), nullptr);
  EXPECT_EQ(r.nameplates.count(waited), 0u);
}

// Live nameplates fill at most a tenth of the range: two digits up to ten
// live, three up to a hundred, four up to a thousand.
TEST_F(RegistryTest, NameplatesGrowLongerAsThePoolFills) {
  for (std::size_t live = 0; live < 1000; ++live) {
    const std::string n = issue();
    const std::size_t digits = live < 10 ? 2 : live < 100 ? 3 : 4;
    if (digits == 2) ASSERT_LE(n.size(), 2u) << live << " live: " << n;
    else ASSERT_EQ(n.size(), digits) << live << " live: " << n;
    ASSERT_TRUE(kiv::relay::valid_nameplate(n)) << n;
  }
  EXPECT_EQ(r.gauges.nameplates.load(), 1000u);
  EXPECT_EQ(r.gauges.nameplate_digits.load(), 4u);
}

// Past a few failed joins a minute (from any address, to unknown or consumed
// nameplates), new nameplates are drawn from at least a hundred numbers per
// failed join, and stay that wide for a while after the burst.
TEST_F(RegistryTest, FailedJoinsWidenNewNameplatesForAWhile) {
  const std::string consumed = issue();
  ASSERT_EQ(enter(conn(Kind::pair, consumed, 0, kOther)), JoinStatus::joined);
  ASSERT_EQ(enter(conn(Kind::pair, consumed, 0, kOther)), JoinStatus::joined);
  // Longer than any nameplate the relay issues.
  auto fail = [&](std::uint64_t times) {
    for (std::uint64_t i = 0; i < times; ++i) {
      const ip::address from = i % 2 ? kAbuser : kOther;
      ASSERT_NE(refused_join(i % 3 ? std::to_string(10000000000 + i) : consumed, from), JoinStatus::joined);
    }
  };
  ASSERT_NO_FATAL_FAILURE(fail(kiv::relay::kCalmFailedJoins));
  EXPECT_LE(issue().size(), 2u) << "a few failures widen nothing";
  ASSERT_NO_FATAL_FAILURE(fail(1));  // 11 failures: 1100 numbers at least
  EXPECT_EQ(issue().size(), 4u);
  ASSERT_NO_FATAL_FAILURE(fail(989));  // 1000 failures: 100000 numbers
  EXPECT_EQ(issue().size(), 6u);
  EXPECT_EQ(r.gauges.nameplate_digits.load(), 6u);

  // The burst is over, the widening lasts.
  now += kiv::relay::kFailedJoinWindow;
  ASSERT_NO_FATAL_FAILURE(fail(1));
  EXPECT_EQ(issue().size(), 6u);
  now += kiv::relay::kWidenedFor;
  EXPECT_LE(issue().size(), 2u);
  // A later burst widens by its own size.
  ASSERT_NO_FATAL_FAILURE(fail(kiv::relay::kCalmFailedJoins + 1));
  EXPECT_EQ(issue().size(), 4u);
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
