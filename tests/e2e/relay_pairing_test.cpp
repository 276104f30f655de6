// Nameplates and pairing connections through the real relay, plus the plain
// HTTP endpoints.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "support/relay_fixture.hpp"

namespace {

using kiv::test::RelayProcess;
using kiv::test::WsClient;
namespace http = boost::beast::http;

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
  auto relay = RelayProcess::start({"--test-nameplate-lifetime-ms", "1500"});
  std::string n = kiv::test::claim_nameplate(relay.port());
  ASSERT_FALSE(n.empty());
  {
    // Usable at first; leaving before a partner came keeps it reserved.
    WsClient early;
    ASSERT_FALSE(early.connect(relay.port(), "/v1/pair/" + n));
    ASSERT_FALSE(early.close());
  }
  // Then refused once its lifetime is over (polled, bounded).
  unsigned status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status != 404 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WsClient late;
    if (late.connect(relay.port(), "/v1/pair/" + n)) status = late.status();
    else late.close();
  }
  EXPECT_EQ(status, 404u);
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
