// The registry's count of connections waiting alone per client address: the
// limit holds at join time too (after the upgrade, when the check before it
// may be stale), a refused join changes nothing, and every way of ending a
// wait gives the place back. Nameplates: open to two connections only,
// released when their first connection leaves alone or when they expire, and
// drawn from a range that widens as more are live or as joins fail; time is
// the test's own clock.

#include "registry.hpp"

#include "address_limits.hpp"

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

// Live nameplates fill at most a tenth of the range, and the range has four
// digits at least: four while up to 900 are live, five past that.
TEST_F(RegistryTest, NameplatesHaveFourDigitsAndGrowLongerAsThePoolFills) {
  for (std::size_t live = 0; live < 1000; ++live) {
    const std::string n = issue();
    ASSERT_EQ(n.size(), live <= 900 ? 4u : 5u) << live << " live: " << n;
    ASSERT_TRUE(kiv::relay::valid_nameplate(n)) << n;
  }
  EXPECT_EQ(r.gauges.nameplates.load(), 1000u);
  EXPECT_EQ(r.gauges.nameplate_digits.load(), 5u);
}

// Failed joins of the last nameplate lifetime (from any address, to unknown
// or consumed nameplates) widen new nameplates to a hundred numbers per
// failed join, and the width lasts as long as the nameplates drawn under it:
// until those joins are a lifetime old.
TEST_F(RegistryTest, FailedJoinsOfALifetimeWidenNewNameplatesForALifetime) {
  const std::string consumed = issue();
  ASSERT_EQ(enter(conn(Kind::pair, consumed, 0, kOther)), JoinStatus::joined);
  ASSERT_EQ(enter(conn(Kind::pair, consumed, 0, kOther)), JoinStatus::joined);
  // Each from an address of a block of its own, so that no budget stops them.
  std::uint64_t failures = 0;
  auto fail = [&](std::uint64_t times) {
    for (std::uint64_t i = 0; i < times; ++i, ++failures) {
      const auto from = ip::make_address_v4(ip::address_v4::uint_type(0x0A000001 + (failures << 8)));
      ASSERT_NE(refused_join(failures % 3 ? std::to_string(10000000000 + failures) : consumed, from),
                JoinStatus::joined);
    }
  };
  ASSERT_NO_FATAL_FAILURE(fail(90));
  EXPECT_EQ(issue().size(), 4u) << "9000 numbers hold 90 failed joins";
  ASSERT_NO_FATAL_FAILURE(fail(1));
  EXPECT_EQ(issue().size(), 5u);
  ASSERT_NO_FATAL_FAILURE(fail(809));  // 900: 90000 numbers, five digits still
  EXPECT_EQ(issue().size(), 5u);
  ASSERT_NO_FATAL_FAILURE(fail(100));
  EXPECT_EQ(issue().size(), 6u);
  EXPECT_EQ(r.gauges.nameplate_digits.load(), 6u);

  // A minute later, or nine, makes no difference: the joins are still recent.
  now += std::chrono::minutes(9);
  EXPECT_EQ(issue().size(), 6u);
  now += std::chrono::minutes(1) - std::chrono::milliseconds(1);
  EXPECT_EQ(issue().size(), 6u);
  // A lifetime (and the part of it under way) after the last of them: quiet.
  now += std::chrono::minutes(1) + std::chrono::milliseconds(1);
  EXPECT_EQ(issue().size(), 4u);
}

// An address gets a handful of failed joins, then every pairing join of it
// is slowed, also one that would find its nameplate (or the answer would
// tell a guesser which numbers are live), until its budget refills at one
// per lifetime. Joins that find their nameplate cost nothing, and other
// addresses are not affected.
TEST_F(RegistryTest, AnAddressGetsAHandfulOfFailedJoinsThenIsSlowed) {
  const std::string live = issue();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(refused_join(live), JoinStatus::joined) << "found: free";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(refused_join(std::to_string(100000 + i)), JoinStatus::not_found) << i;
  std::chrono::seconds retry{0};
  EXPECT_EQ(kiv::relay::check_join(r, Kind::pair, live, 0, kAbuser, &retry), JoinStatus::slowed);
  EXPECT_EQ(retry, std::chrono::minutes(10));
  EXPECT_EQ(refused_join("100099"), JoinStatus::slowed);
  const ip::address elsewhere = ip::make_address("198.51.100.7");
  EXPECT_EQ(refused_join("100099", elsewhere), JoinStatus::not_found);
  // Channels have no budget: routing ids cannot be guessed.
  EXPECT_EQ(kiv::relay::check_join(r, Kind::channel, channel(1), 0, kAbuser), JoinStatus::joined);

  now += std::chrono::minutes(10) - std::chrono::seconds(1);
  EXPECT_EQ(kiv::relay::check_join(r, Kind::pair, "100099", 0, kAbuser, &retry), JoinStatus::slowed);
  EXPECT_EQ(retry, std::chrono::seconds(1));
  now += std::chrono::seconds(1);
  EXPECT_EQ(refused_join("100099"), JoinStatus::not_found);
  EXPECT_EQ(refused_join("100099"), JoinStatus::slowed);
}

// A host whose address (or block) has spent its budget, say because a
// neighbour guesses, still joins the nameplate it was given: that tells it
// nothing. Only that first join passes; a second one, or another address's,
// is slowed as before.
TEST_F(RegistryTest, TheAddressANameplateWasIssuedToJoinsItWhateverItsBudget) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(refused_join(std::to_string(100000 + i)), JoinStatus::not_found) << i;
  ASSERT_EQ(refused_join("100099"), JoinStatus::slowed);
  auto own = kiv::relay::issue_nameplate(r, std::chrono::minutes(10), kAbuser);
  ASSERT_TRUE(own);
  auto others = kiv::relay::issue_nameplate(r, std::chrono::minutes(10), kOther);
  ASSERT_TRUE(others);
  EXPECT_EQ(refused_join(*others), JoinStatus::slowed);
  EXPECT_EQ(enter(conn(Kind::pair, *own, 0, kAbuser)), JoinStatus::joined);
  EXPECT_EQ(refused_join(*own), JoinStatus::slowed) << "its second join is a guess like any other";
}

// Once more joins fail relay-wide than mistyped codes explain, an address
// has one failed join in all and a block (IPv4 /24, IPv6 /48) four, so that
// many strangers at once get about one guess each.
TEST_F(RegistryTest, WhileTheRelayIsGuessedAtEachAddressHasOneFailedJoinAndEachBlockFour) {
  // Nine failed joins (a thousandth of the quiet range) from two addresses.
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(refused_join(std::to_string(100000 + i), i < 5 ? kAbuser : kOther), JoinStatus::not_found) << i;
  EXPECT_EQ(refused_join("100099", kOther), JoinStatus::slowed) << "it spent four already";
  const struct {
    const char* what;
    std::vector<const char*> addresses;  // one failed join tried from each, in turn
    std::vector<JoinStatus> want;
  } cases[] = {
      {"a fresh address", {"203.0.113.1", "203.0.113.1"}, {JoinStatus::not_found, JoinStatus::slowed}},
      {"addresses of one /24",
       {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"},
       {JoinStatus::not_found, JoinStatus::not_found, JoinStatus::not_found, JoinStatus::not_found,
        JoinStatus::slowed}},
      {"/64s of one /48",
       {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:2::1", "2001:db8:0:3::1", "2001:db8:0:4::1",
        "2001:db8:0:5::1"},
       {JoinStatus::not_found, JoinStatus::slowed, JoinStatus::not_found, JoinStatus::not_found,
        JoinStatus::not_found, JoinStatus::slowed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.addresses.size(); ++i)
      EXPECT_EQ(refused_join("100099", kiv::relay::client_key(ip::make_address(c.addresses[i]))), c.want[i])
          << c.addresses[i];
  }
}

// The table of budgets is bounded: when full, the entry queued longest is
// forgotten, and that address has its budget back.
TEST_F(RegistryTest, TheTableOfFailedJoinBudgetsIsBounded) {
  r.budget.capacity = 4;  // two addresses of two blocks
  const ip::address a = ip::make_address("192.0.2.1"), b = ip::make_address("198.51.100.1"),
                    c = ip::make_address("203.0.113.1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(refused_join("100099", a), JoinStatus::not_found);
  ASSERT_EQ(refused_join("100099", a), JoinStatus::slowed);
  ASSERT_EQ(refused_join("100099", b), JoinStatus::not_found);
  ASSERT_EQ(refused_join("100099", c), JoinStatus::not_found);
  EXPECT_LE(r.budget.addresses.size() + r.budget.blocks.size(), 4u);
  EXPECT_EQ(r.budget.forgotten, 2u);
  EXPECT_EQ(r.gauges.join_budgets.load(), 4u);
  EXPECT_EQ(refused_join("100099", a), JoinStatus::not_found) << "forgotten, so forgiven";
  // Refilled entries leave the table by themselves.
  now += std::chrono::hours(1);
  EXPECT_EQ(refused_join("100099", a), JoinStatus::not_found);
  EXPECT_EQ(r.budget.addresses.size() + r.budget.blocks.size(), 2u);
}

// A full relay makes room from connections waiting alone and those still
// opening, oldest first, never from a joined pair, and stops once the
// holder has only a few left: a waiting pairing host takes its nameplate
// along (its client is told at once), a waiting session side leaves its
// channel (the partner arriving later waits for a fresh connection).
TEST_F(RegistryTest, MakingRoomTakesLoneWaitersAndOpeningsButNeverAJoinedPair) {
  r.max_waiting_per_address = 100;
  const ip::address newcomer = ip::make_address("10.0.0.1");
  const std::string n = issue();
  auto pairing_host = conn(Kind::pair, n, 0, kAbuser);
  ASSERT_EQ(enter(pairing_host), JoinStatus::joined);
  auto opening = std::make_shared<kiv::relay::Opening>(io.get_executor(), next_id++, kAbuser);
  kiv::relay::add_opening(r, opening);
  std::vector<ConnPtr> hosts;
  for (int i = 1; i <= 4; ++i) {
    hosts.push_back(conn(Kind::channel, channel(i), 0, kAbuser));
    ASSERT_EQ(enter(hosts.back()), JoinStatus::joined);
  }
  auto joined_host = conn(Kind::channel, channel(9), 0, kAbuser);
  auto joined_client = conn(Kind::channel, channel(9), 1, kAbuser);
  ASSERT_EQ(enter(joined_host), JoinStatus::joined);
  ASSERT_EQ(enter(joined_client), JoinStatus::joined);
  EXPECT_EQ(r.gauges.waiting_channels.load(), 4u);

  auto first = kiv::relay::make_room(r, newcomer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kiv::relay::EvictableKind::waiting_pairing);
  EXPECT_EQ(first->waiter, pairing_host);
  EXPECT_TRUE(pairing_host->evicted);
  EXPECT_EQ(refused_join(n, kOther), JoinStatus::not_found);

  auto second = kiv::relay::make_room(r, newcomer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, kiv::relay::EvictableKind::request);
  EXPECT_EQ(second->opening, opening);
  kiv::relay::end_opening(r, *opening);  // when its task gets there: nothing left to do

  auto third = kiv::relay::make_room(r, newcomer);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, kiv::relay::EvictableKind::waiting_channel);
  EXPECT_EQ(third->waiter, hosts[0]);
  EXPECT_EQ(r.gauges.waiting_channels.load(), 3u);
  EXPECT_EQ(waiting(kAbuser), 3u);
  auto late_client = conn(Kind::channel, channel(1), 1, ip::make_address("198.51.100.9"));
  EXPECT_EQ(kiv::relay::join(r, late_client).partner, nullptr);

  // Three left waiting: too few to give any up; the joined pair is untouched.
  EXPECT_FALSE(kiv::relay::make_room(r, newcomer));
  EXPECT_EQ(joined_host->partner, joined_client);
  EXPECT_FALSE(joined_host->evicted || joined_client->evicted);
  for (const auto& h : hosts) EXPECT_EQ(kiv::relay::leave(r, h), nullptr);
  EXPECT_EQ(kiv::relay::leave(r, pairing_host), nullptr);
  EXPECT_EQ(r.evictable.size, 1u) << "the late client waits";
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

// What a lone connection drops (text, pings, pongs) counts toward the same
// bounds as what it holds, in messages and in bytes; once its partner is
// there nothing is counted, and an evicted one ends.
TEST_F(RegistryTest, WhatALoneConnectionDropsCountsWithWhatItHolds) {
  using kiv::relay::Handoff;
  r.max_bytes_before_ready = 100;
  auto host = conn(Kind::channel, channel(1), 0, kOther);
  ASSERT_EQ(enter(host), JoinStatus::joined);
  const std::string part(40, 'x');
  EXPECT_EQ(kiv::relay::count_unheld(r, *host, 1, 50).action, Handoff::held);
  EXPECT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(part + part)).action, Handoff::overflow);
  EXPECT_EQ(kiv::relay::hand_off(r, *host, boost::asio::buffer(part)).action, Handoff::held);
  EXPECT_EQ(kiv::relay::count_unheld(r, *host, 1, 20).action, Handoff::overflow);
  // A new period for what is dropped (the relay's idle check starts one);
  // what is held stays counted.
  host->unheld_messages = host->unheld_bytes = 0;
  EXPECT_EQ(kiv::relay::count_unheld(r, *host, 15, 60).action, Handoff::held);
  EXPECT_EQ(kiv::relay::count_unheld(r, *host, 1, 0).action, Handoff::overflow);

  auto client = conn(Kind::channel, channel(1), 1, kOther);
  ASSERT_EQ(kiv::relay::join(r, client).partner, host);
  const Handoff met = kiv::relay::count_unheld(r, *host, 1000, 1000000);
  EXPECT_EQ(met.action, Handoff::deliver);
  EXPECT_EQ(met.target, client);
  EXPECT_EQ(kiv::relay::leave(r, client), host);
  EXPECT_EQ(kiv::relay::count_unheld(r, *host, 1, 0).action, Handoff::ended);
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
