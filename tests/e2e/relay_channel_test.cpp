// Session channels through the real relay: "ready" announcements, forwarding,
// newest-wins replacement, teardown of both sides, size limits, back-pressure.

#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <utility>

#include "support/relay_checks.hpp"

namespace {

using kiv::test::channel_path;
using kiv::test::expect_binary;
using kiv::test::expect_ready;
using kiv::test::RelayProcess;
using kiv::test::routing_id;
using kiv::test::WsClient;
namespace websocket = boost::beast::websocket;

// One event-loop thread forwards in place; several hand each message over to
// the receiving connection's strand. Both must keep every message in order.
TEST(RelayChannel, ReadyInEitherOrderThenForwardsBothWays) {
  using Case = std::pair<std::string, bool>;
  for (const auto& [threads, host_first] : {Case{"1", true}, Case{"1", false}, Case{"4", true}, Case{"4", false}}) {
    SCOPED_TRACE(threads + (host_first ? " thread(s), host first" : " thread(s), client first"));
    auto relay = RelayProcess::start({"--threads", threads});
    std::string id = routing_id(host_first ? 1 : 2);
    WsClient host, client;
    WsClient& first = host_first ? host : client;
    WsClient& second = host_first ? client : host;
    ASSERT_FALSE(first.connect(relay.port(), channel_path(id, host_first ? "host" : "client")));
    ASSERT_FALSE(second.connect(relay.port(), channel_path(id, host_first ? "client" : "host")));
    expect_ready(second);
    expect_ready(first);

    // Many messages of several sizes, both ways, arrive whole and in order.
    for (int i = 0; i < 50; ++i) {
      std::string a(static_cast<std::size_t>(i * 997 % 65536), static_cast<char>('a' + i % 26));
      a += std::to_string(i);
      ASSERT_FALSE(client.write(a));
      ASSERT_FALSE(host.write("h" + a));
    }
    for (int i = 0; i < 50; ++i) {
      std::string a(static_cast<std::size_t>(i * 997 % 65536), static_cast<char>('a' + i % 26));
      a += std::to_string(i);
      expect_binary(host, a);
      expect_binary(client, "h" + a);
    }
    // Text from a peer is not forwarded: the next thing the host sees is binary.
    ASSERT_FALSE(client.write("not forwarded", false));
    ASSERT_FALSE(client.write("after"));
    expect_binary(host, "after");
  }
}

// A client that writes its first frame right behind the upgrade request,
// in one packet, and names the upgrade on a second Connection line: the
// relay sees the upgrade and keeps the frame for the partner.
TEST(RelayChannel, FrameInTheSameReadAsTheUpgradeRequest) {
  auto relay = RelayProcess::start();
  const std::string id = routing_id(7);
  const std::string payload = "early";
  // A masked binary frame, put together by hand.
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame = {'\x82', static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  kiv::test::RawClient host;
  ASSERT_FALSE(host.connect(relay.port()));
  ASSERT_FALSE(host.send("GET " + channel_path(id, "host") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                         frame));
  WsClient client;
  ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client);
  expect_binary(client, payload);
}

TEST(RelayChannel, NewestWinsAndTheOldPartnerStartsAfresh) {
  auto relay = RelayProcess::start();
  std::string id = routing_id(3);
  WsClient host1, client1;
  ASSERT_FALSE(host1.connect(relay.port(), channel_path(id, "host")));
  ASSERT_FALSE(client1.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client1);
  expect_ready(host1);

  WsClient host2;
  ASSERT_FALSE(host2.connect(relay.port(), channel_path(id, "host")));
  EXPECT_EQ(host1.read_until_closed(), 4001);
  EXPECT_EQ(client1.read_until_closed(), 1000);

  // The client reconnects and meets the new host.
  WsClient client2;
  ASSERT_FALSE(client2.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client2);
  expect_ready(host2);
  ASSERT_FALSE(client2.write("fresh"));
  expect_binary(host2, "fresh");

  // A replaced client: same rule, seen from the other side.
  WsClient client3;
  ASSERT_FALSE(client3.connect(relay.port(), channel_path(id, "client")));
  EXPECT_EQ(client2.read_until_closed(), 4001);
  EXPECT_EQ(host2.read_until_closed(), 1000);
}

TEST(RelayChannel, WhenOneSideLeavesTheOtherIsClosed) {
  auto relay = RelayProcess::start();
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    std::string id = routing_id(drop ? 5 : 4);
    WsClient host, client;
    ASSERT_FALSE(host.connect(relay.port(), channel_path(id, "host")));
    ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
    expect_ready(client);
    expect_ready(host);
    if (drop) client.drop();
    else ASSERT_FALSE(client.close());
    EXPECT_EQ(host.read_until_closed(), 1000);

    // The slot is free again: a new pair on the same id works.
    WsClient host2, client2;
    ASSERT_FALSE(host2.connect(relay.port(), channel_path(id, "host")));
    ASSERT_FALSE(client2.connect(relay.port(), channel_path(id, "client")));
    expect_ready(client2);
    expect_ready(host2);
  }
}

TEST(RelayChannel, MessageSizeLimit) {
  auto relay = RelayProcess::start();
  std::string id = routing_id(6);
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), channel_path(id, "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client);
  expect_ready(host);
  std::string largest(70000, 'x');
  ASSERT_FALSE(client.write(largest));
  expect_binary(host, largest);
  // The relay fails the connection with 1009. It may do so before the whole
  // message is written, and then the close frame can be lost to the reset of
  // the unread rest; the client must at least see its connection end.
  auto ec = client.write(std::string(70001, 'y'));
  if (!ec) {
    EXPECT_EQ(client.read_until_closed(), 1009);
  } else {
    EXPECT_TRUE(ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe) << ec.message();
  }
  EXPECT_EQ(host.read_until_closed(), 1000);
}

TEST(RelayChannel, MalformedIdsAndRolesAreRefused) {
  auto relay = RelayProcess::start();
  const std::string good = routing_id(7);
  const struct {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/v1/ch/" + good.substr(1) + "?role=host", 400},          // 25 characters
      {"/v1/ch/" + good + "a?role=host", 400},                   // 27 characters
      {"/v1/ch/" + good.substr(1) + "A?role=host", 400},         // upper case
      {"/v1/ch/" + good.substr(1) + "1?role=host", 400},         // outside base32
      {"/v1/ch/" + good + "?role=admin", 400},
      {"/v1/ch/" + good, 400},
      {"/v1/ch/" + good + "?role=host&role=client", 400},
      {"/v1/nope/" + good + "?role=host", 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient ws;
    EXPECT_TRUE(ws.connect(relay.port(), c.target));
    EXPECT_EQ(ws.status(), c.status);
  }
}

TEST(RelayChannel, SlowReaderStallsItsSenderWithoutGrowingTheRelay) {
  auto relay = RelayProcess::start();
  std::string id = routing_id(8);
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), channel_path(id, "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client);
  expect_ready(host);
  long rss_before = relay.rss_kib();
  ASSERT_GT(rss_before, 0);

  // The host never reads. The client keeps sending 64 KiB messages; once the
  // socket buffers along the way are full, a write stops completing.
  const std::string chunk(65536, 'z');
  const std::size_t budget = std::size_t{512} << 20;
  std::size_t sent = 0;
  bool blocked = false;
  while (sent < budget) {
    auto ec = client.write(chunk, true, std::chrono::seconds(3));
    if (ec == boost::asio::error::timed_out) {
      blocked = true;
      break;
    }
    ASSERT_FALSE(ec) << ec.message();
    sent += chunk.size();
  }
  EXPECT_TRUE(blocked) << "sent " << sent << " bytes without blocking";
  long rss_after = relay.rss_kib();
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << "relay grew from " << rss_before << " KiB to " << rss_after;
  EXPECT_LT(sent, std::size_t{64} << 20);
}

TEST(RelayChannel, MetricsFollowTraffic) {
  auto relay = RelayProcess::start();
  auto metric = [&](const std::string& name) { return kiv::test::metric(relay.port(), name); };
  const std::string waiting = "kiv_relay_channels{state=\"waiting\"}", joined = "kiv_relay_channels{state=\"joined\"}";
  EXPECT_EQ(metric("kiv_relay_forwarded_messages_total"), 0);
  std::string id = routing_id(9);
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), channel_path(id, "host")));
  EXPECT_EQ(metric(waiting), 1);
  ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
  expect_ready(client);
  expect_ready(host);
  EXPECT_EQ(metric("kiv_relay_connections{kind=\"channel\"}"), 2);
  EXPECT_EQ(metric(joined), 1);
  EXPECT_EQ(metric(waiting), 0);
  ASSERT_FALSE(client.write(std::string(1000, 'm')));
  ASSERT_FALSE(client.write(std::string(234, 'm')));
  expect_binary(host, std::string(1000, 'm'));
  expect_binary(host, std::string(234, 'm'));
  EXPECT_EQ(metric("kiv_relay_forwarded_messages_total"), 2);
  EXPECT_EQ(metric("kiv_relay_forwarded_bytes_total"), 1234);

  WsClient intruder;
  EXPECT_TRUE(intruder.connect(relay.port(), "/v1/pair/77777"));
  EXPECT_EQ(metric("kiv_relay_refusals_total{reason=\"nameplate_unknown\"}"), 1);
  // A replacement closes both old ends and leaves the new one waiting.
  WsClient host2;
  ASSERT_FALSE(host2.connect(relay.port(), channel_path(id, "host")));
  EXPECT_EQ(host.read_until_closed(), 4001);
  EXPECT_EQ(client.read_until_closed(), 1000);
  EXPECT_EQ(metric("kiv_relay_replaced_total"), 1);
  EXPECT_EQ(metric(joined), 0);
  EXPECT_EQ(metric(waiting), 1);

  // The gauges are kept as connections come and go: they return to zero.
  const std::string nameplates = "kiv_relay_nameplates";
  const std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(metric(nameplates), 1);
  WsClient pair_host, pair_client;
  ASSERT_FALSE(pair_host.connect(relay.port(), "/v1/pair/" + n));
  ASSERT_FALSE(pair_client.connect(relay.port(), "/v1/pair/" + n));
  expect_ready(pair_client);
  ASSERT_FALSE(pair_client.close());
  ASSERT_FALSE(host2.close());
  EXPECT_TRUE(kiv::test::metric_reaches(relay.port(), waiting, 0));
  EXPECT_TRUE(kiv::test::metric_reaches(relay.port(), nameplates, 0));
  EXPECT_TRUE(kiv::test::metric_reaches(relay.port(), "kiv_relay_connections{kind=\"channel\"}", 0));
  EXPECT_EQ(metric(joined), 0);
}

// Behind a balancer, a connection left waiting alone on a node that no
// longer owns its path would never meet its partner: past --rehash-after it
// is closed with a code on which both ends reconnect, and so is routed
// again. A channel whose ends have met, and a pairing connection waiting
// for the other side, are older than that by then and stay.
TEST(RelayChannel, LoneWaitersAreClosedToBeRoutedAgain) {
  auto relay = RelayProcess::start({"--test-rehash-after-ms", "1000"});
  auto metric = [&](const std::string& name) { return kiv::test::metric(relay.port(), name); };
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), channel_path(routing_id(10), "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(routing_id(10), "client")));
  expect_ready(client);
  expect_ready(host);
  const std::string nameplate = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(nameplate.empty());
  WsClient pairing_host;
  ASSERT_FALSE(pairing_host.connect(relay.port(), "/v1/pair/" + nameplate));

  for (const char* role : {"host", "client"}) {
    SCOPED_TRACE(role);
    WsClient lone;
    ASSERT_FALSE(lone.connect(relay.port(), channel_path(routing_id(11), role)));
    ASSERT_FALSE(lone.write("sent before ready"));
    EXPECT_EQ(lone.read_until_closed(), 1000);
    EXPECT_EQ(lone.close_reason().reason, "waited alone too long, reconnect");
  }
  EXPECT_EQ(metric("kiv_relay_rehashed_total"), 2);
  EXPECT_EQ(metric("kiv_relay_channels{state=\"waiting\"}"), 0);

  // Both ends of the joined channel are still served, in both directions.
  ASSERT_FALSE(client.write("to host"));
  ASSERT_FALSE(host.write("to client"));
  expect_binary(host, "to host");
  expect_binary(client, "to client");
  // The pairing still meets its other side.
  WsClient pairing_client;
  ASSERT_FALSE(pairing_client.connect(relay.port(), "/v1/pair/" + nameplate));
  expect_ready(pairing_client);
  expect_ready(pairing_host);

  // The path is free again, and what the closed one sent is gone with it.
  WsClient host2, client2;
  ASSERT_FALSE(host2.connect(relay.port(), channel_path(routing_id(11), "host")));
  ASSERT_FALSE(client2.connect(relay.port(), channel_path(routing_id(11), "client")));
  expect_ready(client2);
  expect_ready(host2);
  ASSERT_FALSE(host2.write("fresh"));
  expect_binary(client2, "fresh");
  EXPECT_EQ(metric("kiv_relay_rehashed_total"), 2);
  EXPECT_EQ(metric("kiv_relay_channels{state=\"joined\"}"), 2);
}

}  // namespace

// Anything received is traffic: a channel whose ends only ping, or only send
// messages, outlives the idle limit, while a connection that sends and answers
// nothing is closed by it.
TEST(RelayChannel, IdleLimitCountsAnyTrafficAndClosesSilentConnections) {
  for (const bool by_messages : {false, true}) {
    SCOPED_TRACE(by_messages ? "kept alive by messages" : "kept alive by pings");
    auto relay = RelayProcess::start({"--idle-timeout", "2"});
    const std::string id = routing_id(40);
    WsClient host, client, silent;
    ASSERT_FALSE(host.connect(relay.port(), channel_path(id, "host")));
    ASSERT_FALSE(client.connect(relay.port(), channel_path(id, "client")));
    expect_ready(client);
    expect_ready(host);
    ASSERT_FALSE(silent.connect(relay.port(), channel_path(routing_id(41), "host")));
    // With pings, neither end reads, so neither answers the relay's pings:
    // only their own count. They keep it up every half second until the
    // relay has dropped the silent one (pinged at half the limit, dropped at
    // the limit at the earliest), so by then they have lived past the idle
    // limit on that traffic alone.
    bool silent_dropped = false;
    for (int i = 0; i < 20 && !silent_dropped; ++i) {
      if (by_messages) {
        const std::string text = "keep " + std::to_string(i);
        ASSERT_FALSE(host.write(text)) << "message " << i;
        expect_binary(client, text);
        ASSERT_FALSE(client.write(text)) << "message " << i;
        expect_binary(host, text);
      } else {
        ASSERT_FALSE(host.ping()) << "ping " << i;
        ASSERT_FALSE(client.ping()) << "ping " << i;
      }
      silent_dropped = silent.dropped_within(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(silent_dropped);
    ASSERT_FALSE(client.write("still here"));
    expect_binary(host, "still here");
  }
}
