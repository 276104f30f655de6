// Nameplates and pairing connections through the real relay, plus the plain
// HTTP endpoints. Strangers (other 127.x addresses) join nameplates they were
// not given: they are refused before the upgrade and the honest pairing goes
// on.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_v2.hpp"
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

// Pairings whose hosts wait for their clients, from addresses of a block no
// stranger below uses (127.1.0.x), so that what strangers spend cannot touch
// them.
struct WaitingPairings {
  std::vector<std::string> nameplates;
  std::vector<std::unique_ptr<WsClient>> hosts;
};

WaitingPairings start_pairings(const RelayProcess& relay, int count) {
  WaitingPairings p;
  for (int i = 0; i < count; ++i) {
    const std::string from = "127.1.0." + std::to_string(1 + i % 4);
    std::string n = kiv::test::claim_nameplate(relay.port(), from);
    EXPECT_FALSE(n.empty());
    auto host = std::make_unique<WsClient>(from);
    EXPECT_FALSE(host->connect(relay.port(), "/v1/pair/" + n));
    EXPECT_FALSE(host->write("host-spake2"));
    p.nameplates.push_back(std::move(n));
    p.hosts.push_back(std::move(host));
  }
  return p;
}

// What a sweep got: joins let in (a waiting pairing found, and spoilt),
// joins looked up and refused (404, 409), joins refused unseen (429).
struct Sweep {
  std::set<std::string> found;
  int missed = 0, slowed = 0;
};

// Strangers try every number of the length the relay hands out, `sources`
// taking turns (and their PROXY `prefixes` when given, through `via`).
Sweep sweep(const RelayProcess& relay, std::size_t digits, const std::vector<std::string>& sources,
            const std::vector<std::string>& prefixes = {}) {
  Sweep out;
  std::uint64_t low = 1;
  for (std::size_t i = 1; i < digits; ++i) low *= 10;
  for (std::uint64_t guess = low; guess < low * 10; ++guess) {
    const std::size_t who = guess % (prefixes.empty() ? sources.size() : prefixes.size());
    WsClient stranger(sources[who % sources.size()], prefixes.empty() ? "" : prefixes[who]);
    const std::string nameplate = std::to_string(guess);
    if (!stranger.connect(relay.port(), "/v1/pair/" + nameplate)) {
      out.found.insert(nameplate);
      continue;  // and drops it: the pairing is spoilt
    }
    if (stranger.status() == 429) {
      ++out.slowed;
      EXPECT_FALSE(stranger.retry_after().empty());
    } else {
      EXPECT_TRUE(stranger.status() == 404 || stranger.status() == 409) << nameplate << ": " << stranger.status();
      ++out.missed;
    }
  }
  return out;
}

// The pairings the sweep missed go on: each client joins and is greeted
// with its host's first message. A spoilt one's client is turned away.
void expect_unspoilt_pairings_complete(const RelayProcess& relay, WaitingPairings& p, const Sweep& s) {
  for (std::size_t i = 0; i < p.nameplates.size(); ++i) {
    SCOPED_TRACE("nameplate " + p.nameplates[i]);
    // Each client from a block of its own: one whose pairing was spoilt
    // has a failed join to its name, which must not slow the others.
    WsClient client("127.3." + std::to_string(i) + ".1");
    const bool spoilt = s.found.count(p.nameplates[i]) > 0;
    EXPECT_EQ(client.connect(relay.port(), "/v1/pair/" + p.nameplates[i]).failed(), spoilt);
    if (spoilt) continue;
    expect_message(client, false, "ready");
    expect_message(client, true, "host-spake2");
  }
}

// Strangers who try every number of the nameplates' length reach only a
// sliver of them: an address has a handful of failed joins before each of
// its joins is slowed (429), and while the relay is being guessed at, one
// failed join in all; a block of addresses (IPv4 /24, IPv6 /48) a few. So a
// sweep from one address looks up 5 of 9000 numbers, one from a hundred
// addresses of blocks of their own about 100 (1.1%), and finds that share of
// the waiting pairings; the pairings it missed complete. What the sweep
// failed to find widens the nameplates issued next.
TEST(RelayPairing, SweepsOfTheNameplateRangeReachAboutOnePercentOfIt) {
  const struct {
    const char* what;
    std::vector<std::string> sources;
    int most_missed;
    std::size_t digits_after;
  } cases[] = {
      {"from one address", {"127.0.0.2"}, 5, 4},
      {"from a hundred blocks", {}, 110, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = RelayProcess::start();
    std::vector<std::string> sources = c.sources;
    if (sources.empty())
      for (int i = 0; i < 100; ++i) sources.push_back("127.2." + std::to_string(i) + ".1");
    // For 1% of the range to hold about as many pairings as it finds.
    WaitingPairings pairings = start_pairings(relay, 40);
    const std::size_t digits = pairings.nameplates.front().size();
    EXPECT_EQ(digits, 4u);
    const Sweep s = sweep(relay, digits, sources);
    EXPECT_LE(s.missed, c.most_missed) << "finding a pairing costs nothing";
    EXPECT_GE(s.slowed, 8000);
    EXPECT_LE(s.found.size(), 6u) << "of 40";
    ASSERT_NO_FATAL_FAILURE(expect_unspoilt_pairings_complete(relay, pairings, s));
    EXPECT_EQ(kiv::test::claim_nameplate(relay.port(), "127.1.0.1").size(), c.digits_after);
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("failed_joins")) +
                  kiv::test::metric(relay.port(), refusals("join_rate")) +
                  kiv::test::metric(relay.port(), refusals("connection_rate")),
              s.slowed);
    pairings.hosts.clear();
    EXPECT_EQ(relay.stop(), 0);
  }
}

// The same through a trusted balancer, from 160 IPv6 /64s of one /56: all
// of one /48, whose budget they share.
TEST(RelayPairing, SweepsThroughABalancerFromOneIpv6PrefixShareItsBudget) {
  const std::string balancer = "127.0.0.3";
  auto relay = RelayProcess::start({"--trusted-proxy", balancer});
  std::vector<std::string> prefixes;
  for (int i = 0; i < 160; ++i)
    prefixes.push_back(kiv::test::proxy_v2_from(fmt::format("2001:db8:0:ab{:02x}::1", i)));
  // The honest side comes through the balancer too, from elsewhere.
  WaitingPairings pairings;
  for (int i = 0; i < 20; ++i) {
    const std::string honest = kiv::test::proxy_v2_from(fmt::format("2001:db8:1:{}::1", i));
    auto claim = kiv::test::http_request(relay.port(), http::verb::post, "/v1/nameplates",
                                         {.source = balancer, .prefix = honest});
    ASSERT_EQ(claim.status, 200u);
    const std::string n = claim.body.substr(14, claim.body.size() - 16);
    auto host = std::make_unique<WsClient>(balancer, honest);
    ASSERT_FALSE(host->connect(relay.port(), "/v1/pair/" + n));
    pairings.nameplates.push_back(n);
    pairings.hosts.push_back(std::move(host));
  }
  const Sweep s = sweep(relay, pairings.nameplates.front().size(), {balancer}, prefixes);
  EXPECT_LE(s.missed, 10);
  EXPECT_LE(s.found.size(), 2u) << "of 20";
  for (std::size_t i = 0; i < pairings.nameplates.size(); ++i) {
    if (s.found.count(pairings.nameplates[i])) continue;
    WsClient client(balancer, kiv::test::proxy_v2_from(fmt::format("2001:db8:{:x}::1", 0x100 + i)));
    EXPECT_FALSE(client.connect(relay.port(), "/v1/pair/" + pairings.nameplates[i]));
    expect_message(client, false, "ready");
  }
  pairings.hosts.clear();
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
