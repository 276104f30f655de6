// A full relay still lets newcomers in: for each, it closes a connection
// that holds a place without using it (waiting alone for its partner, or
// never finishing its request) from whoever holds the most, counting blocks
// of addresses (IPv4 /24) as well as single ones. Joined pairs stay, and a
// holder's own connections never push each other out. Strangers come from
// 127.0.x.y, the honest newcomer from 127.1.0.1, a block of its own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/relay_checks.hpp"

namespace {

using kiv::test::channel_path;
using kiv::test::expect_binary;
using kiv::test::expect_ready;
using kiv::test::RawClient;
using kiv::test::RelayProcess;
using kiv::test::routing_id;
using kiv::test::WsClient;
namespace http = boost::beast::http;

constexpr const char* kHonest = "127.1.0.1";
constexpr const char* kHonestToo = "127.1.0.2";

std::string evictions(const char* reason) {
  return std::string("kiv_relay_evictions_total{reason=\"") + reason + "\"}";
}

// Lone session hosts from `source` on channels [first, first + count).
std::vector<std::unique_ptr<WsClient>> lone_hosts(const RelayProcess& relay, const std::string& source, int first,
                                                  int count) {
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (int i = first; i < first + count; ++i) {
    hosts.push_back(std::make_unique<WsClient>(source));
    EXPECT_FALSE(hosts.back()->connect(relay.port(), channel_path(routing_id(i), "host")));
  }
  return hosts;
}

// Connections from `source` that send part of a request and never the rest.
std::vector<std::unique_ptr<RawClient>> slow_requests(const RelayProcess& relay, const std::string& source,
                                                      int count) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < count; ++i) {
    slow.push_back(std::make_unique<RawClient>(source));
    EXPECT_FALSE(slow.back()->connect(relay.port()));
    EXPECT_FALSE(slow.back()->send("GET /v1/ch/"));
  }
  return slow;
}

// What an honest newcomer does: a session channel that forwards, and a
// pairing from the nameplate claim to the first message each way.
void expect_newcomer_pairs_and_forwards(const RelayProcess& relay, int channel) {
  WsClient host(kHonest), client(kHonest);
  ASSERT_FALSE(host.connect(relay.port(), channel_path(routing_id(channel), "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(routing_id(channel), "client")));
  expect_ready(client);
  expect_ready(host);
  ASSERT_FALSE(client.write("honest"));
  expect_binary(host, "honest");

  // Another machine of the same network pairs (so that small limits per
  // address do not count the session still open).
  const std::string n = kiv::test::claim_nameplate(relay.port(), kHonestToo);
  ASSERT_FALSE(n.empty());
  WsClient pair_host(kHonestToo), pair_client(kHonest);
  ASSERT_FALSE(pair_host.connect(relay.port(), "/v1/pair/" + n));
  ASSERT_FALSE(pair_host.write("host-spake2"));
  ASSERT_FALSE(pair_client.connect(relay.port(), "/v1/pair/" + n));
  expect_ready(pair_client);
  expect_binary(pair_client, "host-spake2");
  expect_ready(pair_host);
  ASSERT_FALSE(pair_client.write("client-spake2"));
  expect_binary(pair_host, "client-spake2");
}

// Strangers hold every place: one address with twelve hosts waiting alone,
// six addresses of blocks of their own with four slow requests each, and one
// with two sessions of its own. Its own reconnecting host gets no room from
// the address holding the most; the honest newcomer does, five times, each
// time from the oldest waiter of that address, which gets the usual close.
TEST(RelayCapacity, ANewcomerGetsInWhileStrangersHoldEveryPlace) {
  auto relay = RelayProcess::start({"--max-connections", "40", "--request-timeout", "60"});
  {
    auto heavy = lone_hosts(relay, "127.0.10.1", 1, 12);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 6; ++i)
      for (auto& c : slow_requests(relay, "127.0.2" + std::to_string(i) + ".1", 4)) slow.push_back(std::move(c));
    std::vector<std::unique_ptr<WsClient>> sessions;
    for (int i = 0; i < 2; ++i) {
      sessions.push_back(std::make_unique<WsClient>("127.0.30.1"));
      ASSERT_FALSE(sessions.back()->connect(relay.port(), channel_path(routing_id(100 + i), "host")));
      sessions.push_back(std::make_unique<WsClient>("127.0.30.1"));
      ASSERT_FALSE(sessions.back()->connect(relay.port(), channel_path(routing_id(100 + i), "client")));
      expect_ready(*sessions[sessions.size() - 2]);
      expect_ready(*sessions.back());
    }

    WsClient reconnecting("127.0.10.1");
    EXPECT_TRUE(reconnecting.connect(relay.port(), channel_path(routing_id(13), "host")));
    EXPECT_EQ(reconnecting.status(), 503u);
    EXPECT_FALSE(reconnecting.retry_after().empty());

    ASSERT_NO_FATAL_FAILURE(expect_newcomer_pairs_and_forwards(relay, 50));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(heavy[i]->read_until_closed(), 1000) << "host " << i;
    // The newest waiter is still there: its client meets it.
    WsClient late_client("127.0.10.2");
    ASSERT_FALSE(late_client.connect(relay.port(), channel_path(routing_id(12), "client")));
    expect_ready(*heavy[11]);
    expect_ready(late_client);
    for (std::size_t i = 0; i < sessions.size(); i += 2) {
      ASSERT_FALSE(sessions[i + 1]->write("still here"));
      expect_binary(*sessions[i], "still here");
    }
    // The honest channel has gone meanwhile; the strangers' own sessions and
    // the late pair remain.
    EXPECT_TRUE(kiv::test::metric_reaches(relay.port(), "kiv_relay_channels{state=\"joined\"}", 3));
    // Five for the newcomer, and whatever arrived while the relay was still full.
    EXPECT_GE(kiv::test::metric(relay.port(), evictions("waiting_channel")), 5);
    EXPECT_EQ(kiv::test::metric(relay.port(), evictions("request")), 0);
    EXPECT_EQ(kiv::test::metric(relay.port(), kiv::test::refusals("capacity")), 1);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// Requests that never finish, from many addresses of one block, under small
// limits: the block holds every place, and newcomers from elsewhere get in
// by cutting the oldest off, without an answer.
TEST(RelayCapacity, SlowRequestsFromManyAddressesMakeRoomForNewcomers) {
  auto relay = RelayProcess::start(
      {"--max-connections", "30", "--max-connections-per-address", "3", "--request-timeout", "60"});
  {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 10; ++i)
      for (auto& c : slow_requests(relay, "127.0.0." + std::to_string(10 + i), 3)) slow.push_back(std::move(c));
    WsClient over_the_limit("127.0.0.10");
    EXPECT_TRUE(over_the_limit.connect(relay.port(), channel_path(routing_id(1), "host")));
    EXPECT_EQ(over_the_limit.status(), 429u);

    ASSERT_NO_FATAL_FAILURE(expect_newcomer_pairs_and_forwards(relay, 2));
    const long evicted = kiv::test::metric(relay.port(), evictions("request"));
    EXPECT_GE(evicted, 5);  // the newcomer's five connections, and any question asked while still full
    // The five dropped without an answer; no more than the relay counted.
    std::vector<bool> gone(slow.size());
    long dropped = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         dropped < 5 && std::chrono::steady_clock::now() < until;)
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (gone[i] || !slow[i]->dropped_within(std::chrono::milliseconds(0))) continue;
        gone[i] = true;
        ++dropped;
        EXPECT_EQ(slow[i]->received(), "");
      }
    EXPECT_GE(dropped, 5);
    EXPECT_LE(dropped, evicted);
  }
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
