// Limits per client address through the real relay: 127.0.0.2 plays a
// stranger who passes each limit, 127.0.0.1 an honest pair that keeps
// working meanwhile. Behind a balancer, the client address comes from a
// PROXY header, but only from a trusted balancer. Each test ends with its
// clients gone and the relay stopped: a crash on the way shows in its exit
// status.

#include <gtest/gtest.h>

#include <string>

#include "support/proxy_v2.hpp"
#include "support/relay_checks.hpp"

namespace {

using kiv::test::channel_path;
using kiv::test::expect_binary;
using kiv::test::expect_ready;
using kiv::test::RawClient;
using kiv::test::refusals;
using kiv::test::RelayProcess;
using kiv::test::RequestOptions;
using kiv::test::routing_id;
using kiv::test::WsClient;
namespace http = boost::beast::http;

constexpr const char* kStranger = "127.0.0.2";

// An honest host and client from 127.0.0.1 meet on channel `n` and forward.
void expect_pair_forwards(const RelayProcess& relay, int n) {
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), channel_path(routing_id(n), "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(routing_id(n), "client")));
  expect_ready(client);
  expect_ready(host);
  ASSERT_FALSE(client.write("honest"));
  expect_binary(host, "honest");
}

// A refused upgrade: HTTP `status` with a Retry-After of a whole number of
// seconds in [1, max_retry].
void expect_refused(WsClient& ws, const RelayProcess& relay, const std::string& target, unsigned status,
                    int max_retry) {
  EXPECT_TRUE(ws.connect(relay.port(), target));
  EXPECT_EQ(ws.status(), status);
  ASSERT_FALSE(ws.retry_after().empty());
  const int retry = std::stoi(ws.retry_after());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, max_retry);
}

TEST(RelayLimits, ConnectionsPerAddress) {
  auto relay = RelayProcess::start({"--max-connections-per-address", "2"});
  {
    WsClient first(kStranger), second(kStranger);
    ASSERT_FALSE(first.connect(relay.port(), channel_path(routing_id(1), "host")));
    ASSERT_FALSE(second.connect(relay.port(), channel_path(routing_id(2), "host")));
    WsClient third(kStranger);
    expect_refused(third, relay, channel_path(routing_id(3), "host"), 429, 60);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("address_connections")), 1);
    expect_pair_forwards(relay, 4);

    // A connection that ends gives its place back.
    ASSERT_FALSE(first.close());
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
      WsClient again(kStranger);
      admitted = !again.connect(relay.port(), channel_path(routing_id(3), "host"));
    }
    EXPECT_TRUE(admitted);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// Opening and closing connections in a loop is limited like holding them:
// past its rate an address is refused (429), while others go on.
TEST(RelayLimits, NewConnectionsPerAddressHaveARate) {
  auto relay = RelayProcess::start({"--connections-per-minute", "3"});
  for (int i = 0; i < 3; ++i) {
    WsClient brief(kStranger);
    ASSERT_FALSE(brief.connect(relay.port(), channel_path(routing_id(1), "host"))) << i;
    ASSERT_FALSE(brief.close());
  }
  {
    WsClient refused(kStranger);
    expect_refused(refused, relay, channel_path(routing_id(1), "host"), 429, 20);
  }
  // The metrics scrape and the honest pair come from another address.
  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("connection_rate")), 1);
  expect_pair_forwards(relay, 2);
  EXPECT_EQ(relay.stop(), 0);
}

// Waiting alone counts, meeting a partner does not; the first side of a
// pairing waits too.
TEST(RelayLimits, ConnectionsWaitingAlonePerAddress) {
  auto relay = RelayProcess::start({"--max-waiting-per-address", "1"});
  {
    WsClient lone(kStranger);
    ASSERT_FALSE(lone.connect(relay.port(), channel_path(routing_id(1), "host")));
    WsClient refused_channel(kStranger), refused_pairing(kStranger);
    expect_refused(refused_channel, relay, channel_path(routing_id(2), "host"), 429, 60);
    const std::string nameplate = kiv::test::claim_nameplate(relay.port());
    ASSERT_FALSE(nameplate.empty());
    expect_refused(refused_pairing, relay, "/v1/pair/" + nameplate, 429, 60);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("address_waiting")), 2);

    WsClient honest_host, joining(kStranger);
    ASSERT_FALSE(honest_host.connect(relay.port(), channel_path(routing_id(3), "host")));
    ASSERT_FALSE(joining.connect(relay.port(), channel_path(routing_id(3), "client")));
    expect_ready(joining);
    expect_pair_forwards(relay, 4);

    // Once the lone one has its partner, the address may wait elsewhere.
    WsClient partner;
    ASSERT_FALSE(partner.connect(relay.port(), channel_path(routing_id(1), "client")));
    expect_ready(lone);
    WsClient now_allowed(kStranger);
    EXPECT_FALSE(now_allowed.connect(relay.port(), channel_path(routing_id(2), "host")));
  }
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayLimits, NameplateRequestsAndPairingJoinsPerMinute) {
  auto relay = RelayProcess::start({"--nameplates-per-minute", "2", "--joins-per-minute", "2"});
  {
    // A burst of two, then the next one is due in half a minute.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(kiv::test::claim_nameplate(relay.port(), kStranger).empty()) << i;
    auto refused = kiv::test::http_request(relay.port(), http::verb::post, "/v1/nameplates", {.source = kStranger});
    EXPECT_EQ(refused.status, 429u);
    ASSERT_FALSE(refused.retry_after.empty());
    EXPECT_GE(std::stoi(refused.retry_after), 1);
    EXPECT_LE(std::stoi(refused.retry_after), 30);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("nameplate_rate")), 1);

    // Joins count whether the nameplate exists or not: guessing is slowed too.
    for (int i = 0; i < 2; ++i) {
      WsClient guess(kStranger);
      EXPECT_TRUE(guess.connect(relay.port(), "/v1/pair/9999" + std::to_string(i)));
      EXPECT_EQ(guess.status(), 404u);
    }
    WsClient too_many(kStranger);
    expect_refused(too_many, relay, "/v1/pair/99992", 429, 30);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("join_rate")), 1);

    // An honest pairing from another address is not affected.
    const std::string nameplate = kiv::test::claim_nameplate(relay.port());
    ASSERT_FALSE(nameplate.empty());
    WsClient host, client;
    ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + nameplate));
    ASSERT_FALSE(client.connect(relay.port(), "/v1/pair/" + nameplate));
    expect_ready(client);
    expect_ready(host);
    ASSERT_FALSE(client.write("spake2"));
    expect_binary(host, "spake2");
  }
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayLimits, TooMuchBeforeReadyIsClosedWith4008) {
  auto relay = RelayProcess::start({"--max-bytes-before-ready", "100"});
  {
    // Up to the limit is held and delivered once the partner comes.
    WsClient early_host;
    ASSERT_FALSE(early_host.connect(relay.port(), channel_path(routing_id(1), "host")));
    ASSERT_FALSE(early_host.write(std::string(100, 'e')));
    WsClient late_client;
    ASSERT_FALSE(late_client.connect(relay.port(), channel_path(routing_id(1), "client")));
    expect_ready(late_client);
    expect_binary(late_client, std::string(100, 'e'));

    WsClient chatty(kStranger);
    ASSERT_FALSE(chatty.connect(relay.port(), channel_path(routing_id(2), "host")));
    ASSERT_FALSE(chatty.write(std::string(60, 'x')));
    ASSERT_FALSE(chatty.write(std::string(60, 'x')));
    EXPECT_EQ(chatty.read_until_closed(), 4008);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("overflow")), 1);
    expect_pair_forwards(relay, 3);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// A client that never finishes its request loses the connection at the
// deadline, and with it the place it held.
TEST(RelayLimits, SlowRequestsAreDroppedAtTheDeadline) {
  auto relay =
      RelayProcess::start({"--test-request-timeout-ms", "300", "--max-connections-per-address", "1"});
  {
    for (const std::string sent : {"", "GET /healthz HTTP/1.1\r\nHost: relay\r\n"}) {
      SCOPED_TRACE("sent: " + std::to_string(sent.size()) + " bytes");
      RawClient slow(kStranger);
      ASSERT_FALSE(slow.connect(relay.port()));
      if (!sent.empty()) {
        ASSERT_FALSE(slow.send(sent));
      }
      EXPECT_TRUE(slow.dropped_within(std::chrono::seconds(10)));
      EXPECT_EQ(slow.received(), "");
      auto after = kiv::test::http_request(relay.port(), http::verb::get, "/healthz", {.source = kStranger});
      EXPECT_EQ(after.status, 200u);
    }
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("timeout")), 2);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// Requests through a trusted balancer count for the client its PROXY header
// names (IPv6 clients per /64); a LOCAL header stands for the balancer
// itself. Anyone else's PROXY header is just a malformed request.
TEST(RelayProxyHeader, OnlyTrustedBalancersNameTheClient) {
  const std::string balancer = "127.0.0.3", untrusted = "127.0.0.4";
  auto relay = RelayProcess::start(
      {"--trusted-proxy", balancer, "--nameplates-per-minute", "1", "--test-request-timeout-ms", "500"});
  {
    auto post = [&](const std::string& source, const std::string& prefix) {
      return kiv::test::http_request(relay.port(), http::verb::post, "/v1/nameplates",
                                     RequestOptions{.source = source, .prefix = prefix});
    };
    const std::string local = kiv::test::ProxyV2{0x20, 0x00, "", std::nullopt}.bytes();
    const struct {
      const char* what;
      std::string source, prefix;
      unsigned status;
    } cases[] = {
        {"a client through the balancer", balancer, kiv::test::proxy_v2_from("10.1.2.3"), 200},
        {"the same client again", balancer, kiv::test::proxy_v2_from("10.1.2.3", 50000), 429},
        {"another client through the same balancer", balancer, kiv::test::proxy_v2_from("10.9.9.9"), 200},
        {"an IPv6 client", balancer, kiv::test::proxy_v2_from("2001:db8:0:1::1"), 200},
        {"another address of its /64", balancer, kiv::test::proxy_v2_from("2001:db8:0:1::2"), 429},
        {"the balancer's own check", balancer, local, 200},
        {"the balancer's own check again", balancer, local, 429},
        {"a header from an untrusted address", untrusted, kiv::test::proxy_v2_from("10.5.5.5"), 400},
        {"that address on its own", untrusted, "", 200},
        {"and again", untrusted, "", 429},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = post(c.source, c.prefix);
      ASSERT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.status, c.status);
    }

    // The balancer must send a header: plain HTTP, or nothing, from it is
    // dropped without an answer.
    auto plain = post(balancer, "");
    EXPECT_TRUE(plain.ec);
    EXPECT_EQ(plain.status, 0u);
    RawClient silent(balancer);
    ASSERT_FALSE(silent.connect(relay.port()));
    EXPECT_TRUE(silent.dropped_within(std::chrono::seconds(10)));
    EXPECT_EQ(silent.received(), "");
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("proxy_header")), 1);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("timeout")), 1);
  }
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
