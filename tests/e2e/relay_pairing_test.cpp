// Nameplates and pairing connections through the real relay, plus the plain
// HTTP endpoints. Strangers (other 127.x addresses) join nameplates they were
// not given: they are refused before the upgrade and the honest pairing goes
// on.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "support/relay_checks.hpp"

namespace {

using kiv::test::refusals;
using kiv::test::RelayProcess;
using kiv::test::WsClient;
namespace http = boost::beast::http;

constexpr const char* kStranger = "127.0.0.2";

void expect_message(WsClient& c, bool binary, const std::string& data) {
  auto m = c.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_EQ(m.binary, binary);
  EXPECT_EQ(m.data, data);
}

TEST(RelayHttp, EndpointsAnswerWithTheRightStatus) {
  auto relay = RelayProcess::start();
  const struct {
    http::verb method;
    const char* target;
    unsigned status;
  } cases[] = {
      {http::verb::post, "/v1/nameplates", 200},
      {http::verb::get, "/v1/nameplates", 405},
      {http::verb::put, "/v1/nameplates", 405},
      {http::verb::get, "/healthz", 200},
      {http::verb::get, "/metrics", 200},
      {http::verb::post, "/metrics", 405},
      {http::verb::get, "/", 404},
      {http::verb::post, "/v1/nameplate", 404},
      {http::verb::get, "/v1/pair/1", 426},  // not an upgrade
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto r = kiv::test::http_request(relay.port(), c.method, c.target);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.closed_after);
  }
  EXPECT_EQ(kiv::test::http_request(relay.port(), http::verb::get, "/healthz").body, "ok");
}

TEST(RelayHttp, NameplatesAreShortDecimalJsonAndUnique) {
  // Many more nameplates than one address may ask for by default.
  auto relay = RelayProcess::start({"--nameplates-per-minute", "1000"});
  auto r = kiv::test::http_request(relay.port(), http::verb::post, "/v1/nameplates");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    std::string n = kiv::test::claim_nameplate(relay.port());
    ASSERT_FALSE(n.empty());
    EXPECT_LE(n.size(), 4u);
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
    EXPECT_NE(n[0], '0');
    EXPECT_TRUE(seen.insert(n).second) << "nameplate " << n << " issued twice";
  }
}

TEST(RelayPairing, JoinsTwoConnectionsAndForwardsInOrder) {
  auto relay = RelayProcess::start();
  std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(n.empty());
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + n));
  // The host speaks first, before the client is there; nothing is lost.
  ASSERT_FALSE(host.write("host-spake2"));
  ASSERT_FALSE(client.connect(relay.port(), "/v1/pair/" + n));
  expect_message(client, false, "ready");
  expect_message(client, true, "host-spake2");
  expect_message(host, false, "ready");
  ASSERT_FALSE(client.write("client-spake2"));
  ASSERT_FALSE(client.write(std::string(65535, 'r')));
  expect_message(host, true, "client-spake2");
  expect_message(host, true, std::string(65535, 'r'));
  ASSERT_FALSE(host.write("host-record"));
  expect_message(client, true, "host-record");

  // A third connection is refused while both are there.
  WsClient third;
  EXPECT_TRUE(third.connect(relay.port(), "/v1/pair/" + n));
  EXPECT_EQ(third.status(), 409u);

  // The host closes without a code; the client is closed; the nameplate is gone.
  ASSERT_FALSE(host.close(boost::beast::websocket::close_code::none));
  EXPECT_EQ(client.read_until_closed(), 1000);
  WsClient late;
  EXPECT_TRUE(late.connect(relay.port(), "/v1/pair/" + n));
  EXPECT_EQ(late.status(), 404u);
}

TEST(RelayPairing, UnknownNameplatesAreRefused) {
  auto relay = RelayProcess::start();
  for (const char* n : {"4242", "0", "abc", "12-3", ""}) {
    SCOPED_TRACE(n);
    WsClient ws;
    EXPECT_TRUE(ws.connect(relay.port(), std::string("/v1/pair/") + n));
    EXPECT_EQ(ws.status(), 404u);
  }
}

TEST(RelayPairing, NameplatesExpire) {
  // The relay's nameplate lifetime is shortened through its test-only option.
  auto relay = RelayProcess::start({"--test-nameplate-lifetime-ms", "1500", "--max-waiting-per-address", "1"});
  std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(n.empty());
  // A join would take the nameplate, so the probes come from an address with
  // a connection waiting already: 429 while the nameplate lives, 404 after.
  WsClient waiting(kStranger);
  ASSERT_FALSE(waiting.connect(relay.port(), kiv::test::channel_path(kiv::test::routing_id(1), "host")));
  unsigned status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status != 404 && std::chrono::steady_clock::now() < deadline) {
    WsClient probe(kStranger);
    EXPECT_TRUE(probe.connect(relay.port(), "/v1/pair/" + n));
    status = probe.status();
    if (status == 404) break;
    ASSERT_EQ(status, 429u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 404u);
}

// A client whose host has gone is told so at once, however the host went.
TEST(RelayPairing, AHostLeavingAloneReleasesItsNameplate) {
  auto relay = RelayProcess::start();
  for (bool with_close_frame : {true, false}) {
    SCOPED_TRACE(with_close_frame ? "host closed" : "host dropped the connection");
    std::string n = kiv::test::claim_nameplate(relay.port());
    ASSERT_FALSE(n.empty());
    {
      WsClient host;
      ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + n));
      ASSERT_FALSE(host.write("host-spake2"));
      if (with_close_frame) {
        ASSERT_FALSE(host.close(boost::beast::websocket::close_code::none));
      } else {
        host.drop();
      }
    }
    ASSERT_TRUE(kiv::test::metric_reaches(relay.port(), "kiv_relay_nameplates", 0));
    WsClient client;
    EXPECT_TRUE(client.connect(relay.port(), "/v1/pair/" + n));
    EXPECT_EQ(client.status(), 404u);
  }
  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("nameplate_unknown")), 2);
}

// While a host waits, and again once its client is there, strangers join its
// nameplate, nameplates never issued and malformed ones: each is refused
// before the upgrade and counted, and the pairing goes on to the end.
TEST(RelayPairing, StrangersJoiningCannotSpoilAPairing) {
  auto relay = RelayProcess::start();
  const std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(n.empty());
  const struct {
    std::string nameplate;
    unsigned status_waiting, status_joined;  // while the host waits; once its client is there
  } intruders[] = {
      {n + "9", 404, 404},  // never issued
      {"0" + n, 404, 404},  // not a nameplate
      {n, 0, 409},          // the pairing's own, once both sides are there
  };
  auto intrude = [&](bool joined) {
    for (const auto& i : intruders) {
      const unsigned want = joined ? i.status_joined : i.status_waiting;
      if (want == 0) continue;
      SCOPED_TRACE("stranger joins " + i.nameplate);
      WsClient stranger(kStranger);
      EXPECT_TRUE(stranger.connect(relay.port(), "/v1/pair/" + i.nameplate));
      EXPECT_EQ(stranger.status(), want);
    }
  };

  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + n));
  ASSERT_FALSE(host.write("host-spake2"));
  intrude(false);
  ASSERT_FALSE(client.connect(relay.port(), "/v1/pair/" + n));
  expect_message(client, false, "ready");
  expect_message(client, true, "host-spake2");
  expect_message(host, false, "ready");
  intrude(true);
  ASSERT_FALSE(client.write("client-spake2"));
  expect_message(host, true, "client-spake2");
  ASSERT_FALSE(host.write("host-record"));
  expect_message(client, true, "host-record");
  ASSERT_FALSE(client.write("client-record"));
  expect_message(host, true, "client-record");
  ASSERT_FALSE(host.close(boost::beast::websocket::close_code::none));
  EXPECT_EQ(client.read_until_closed(), 1000);

  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("nameplate_unknown")), 4);
  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("conflict")), 1);
  EXPECT_EQ(relay.stop(), 0);
}

// Strangers sweep the short nameplates, each sweep from an address of its own
// to stay within the per-address rate. The first sweep widens what the relay
// hands out next, so the honest host's nameplate lies outside the second;
// once its client is there, a sweep across it finds it taken.
TEST(RelayPairing, AGuessingLoopCannotSpoilAPairing) {
  auto relay = RelayProcess::start();
  int sweeps = 0;
  // Joins /v1/pair/first..last; none may get in.
  auto sweep = [&](std::uint64_t first, std::uint64_t last, const std::string& honest) {
    const std::string from = "127.0.0." + std::to_string(2 + sweeps++);
    for (std::uint64_t guess = first; guess <= last; ++guess) {
      const std::string nameplate = std::to_string(guess);
      WsClient stranger(from);
      ASSERT_TRUE(stranger.connect(relay.port(), "/v1/pair/" + nameplate)) << "got into " << nameplate;
      ASSERT_EQ(stranger.status(), nameplate == honest ? 409u : 404u) << nameplate;
    }
  };
  ASSERT_NO_FATAL_FAILURE(sweep(1, 99, ""));

  const std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_GT(n.size(), 2u) << n;
  EXPECT_EQ(kiv::test::metric(relay.port(), "kiv_relay_nameplate_digits"), static_cast<long>(n.size()));
  WsClient host, client;
  ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + n));
  ASSERT_FALSE(host.write("host-spake2"));
  ASSERT_NO_FATAL_FAILURE(sweep(1, 99, n));
  ASSERT_FALSE(client.connect(relay.port(), "/v1/pair/" + n));
  expect_message(client, false, "ready");
  expect_message(client, true, "host-spake2");
  expect_message(host, false, "ready");
  const std::uint64_t honest = std::stoull(n);
  ASSERT_NO_FATAL_FAILURE(sweep(honest - 20, honest + 20, n));
  ASSERT_FALSE(client.write("client-spake2"));
  expect_message(host, true, "client-spake2");
  ASSERT_FALSE(host.write("host-record"));
  expect_message(client, true, "host-record");
  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("nameplate_unknown")), 99 + 99 + 40);
  EXPECT_EQ(kiv::test::metric(relay.port(), refusals("conflict")), 1);
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayPairing, ShutdownClosesConnectionsAsGoingAway) {
  auto relay = RelayProcess::start();
  std::string n = kiv::test::claim_nameplate(relay.port());
  WsClient host;
  ASSERT_FALSE(host.connect(relay.port(), "/v1/pair/" + n));
  kill(relay.pid(), SIGTERM);
  EXPECT_EQ(host.read_until_closed(), 1001);
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
