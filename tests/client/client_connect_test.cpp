// Pure parts of `kiv-client connect`: choosing the host, the listen address,
// the reconnect schedule, and the discovery documents shown to tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv-client/connect.hpp"
#include "kiv-client/devtools_server.hpp"

using namespace kiv::client;
using json = nlohmann::json;

TEST(ClientConnectTest, HostSelection) {
  // The hosts differ only in name and key, so peer_pub shows which entry was picked. Two of them
  // share the name "desk".
  PairedHost a{"desk", "u", "r", "k1"}, b{"laptop", "u", "r", "k2"}, a2{"desk", "u", "r", "k3"};
  EXPECT_EQ(select_host({}, std::nullopt).error().chain(), "no paired hosts (pair with one first: kiv-client pair)");
  // With a single paired host no name is needed; with two, as in the next check, leaving it out is
  // an error that lists the choices.
  EXPECT_EQ(select_host({a}, std::nullopt)->peer_pub, "k1");
  EXPECT_EQ(select_host({a, b}, std::nullopt).error().chain(), "several paired hosts, name one of: \"desk\", \"laptop\"");
  EXPECT_EQ(select_host({a, b}, "laptop")->peer_pub, "k2");
  EXPECT_EQ(select_host({a, b, a2}, "desk")->peer_pub, "k3");  // the newest pairing wins
  // Names are compared with case, so "Desk" does not find "desk".
  EXPECT_EQ(select_host({a, b}, "Desk").error().chain(), "no host named \"Desk\" (paired hosts: \"desk\", \"laptop\")");
}

TEST(ClientConnectTest, ListenAddresses) {
  struct Case {
    std::string text;
    bool allow_remote;
    std::string authority_or_error;
  } cases[] = {
      {"127.0.0.1:9222", false, "127.0.0.1:9222"},
      {"localhost:0", false, "127.0.0.1:0"},
      {"[::1]:80", false, "[::1]:80"},
      {"127.0.0.2:1", false, "127.0.0.2:1"},
      {"0.0.0.0:9222", false, "refusing to serve DevTools on non-loopback address 0.0.0.0:9222 (use --allow-remote)"},
      {"0.0.0.0:9222", true, "0.0.0.0:9222"},
      {"[::]:9222", true, "[::]:9222"},
      // The syntax is net::parse_listen's (tests/net/listen_test.cpp).
      // A port alone is on loopback.
      {"9223", false, "127.0.0.1:9223"},
      {":9223", false, "127.0.0.1:9223"},
      {":", false, "invalid listen address \":\" (expected IP:PORT)"},
      {"99999", false, "invalid listen address \"127.0.0.1:99999\" (expected IP:PORT)"},
  };
  for (const auto& c : cases) {
    auto r = listen_address(c.text, c.allow_remote);
    EXPECT_EQ(r ? authority_of(r->endpoint) : r.error().chain(), c.authority_or_error) << c.text;
  }
  // Allowing remote access does not change what the address is: the result still says it is not
  // loopback.
  EXPECT_FALSE(listen_address("0.0.0.0:1", true)->loopback);
}

TEST(ClientConnectTest, DiscoveryDocuments) {
  // The browser's own webSocketDebuggerUrl has to be replaced, because a tool must connect to the
  // local endpoint and not to an address on the host's side.
  auto version = json::parse(version_response(R"({"Browser":"Chrome/120.0","webSocketDebuggerUrl":"ws://x/y"})",
                                              "127.0.0.1:9222"));
  EXPECT_EQ(version["Browser"], "Chrome/120.0");
  EXPECT_EQ(version["webSocketDebuggerUrl"], "ws://127.0.0.1:9222/devtools/browser/kiv");
  EXPECT_EQ(json::parse(version_response("not json", "[::1]:1"))["webSocketDebuggerUrl"],
            "ws://[::1]:1/devtools/browser/kiv");

  // Of the four targets two survive: W is dropped because it is not a page and the third because
  // its targetId is a number. B2 stays although its title is null and its url is absent.
  auto list = json::parse(target_list_response(
      R"({"id":1,"result":{"targetInfos":[
           {"targetId":"A1","type":"page","title":"T","url":"https://e.example/"},
           {"targetId":"W","type":"service_worker","title":"","url":""},
           {"targetId":7,"type":"page"},
           {"targetId":"B2","type":"page","title":null}]}})",
      "127.0.0.1:9"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json({{"id", "A1"},
                           {"type", "page"},
                           {"title", "T"},
                           {"url", "https://e.example/"},
                           {"webSocketDebuggerUrl", "ws://127.0.0.1:9/devtools/page/A1"}}));
  // A null title is turned into a string, so tools can rely on the type.
  EXPECT_EQ(list[1]["title"], "");
  // Text that does not parse, a wrong top-level type, an error reply and a targetInfos that is not
  // an array all end in an empty list, which a tool can still parse.
  for (const char* bad : {"", "[]", R"({"id":1,"error":{"message":"x"}})", R"({"result":{"targetInfos":{}}})"})
    EXPECT_EQ(target_list_response(bad, "h:1"), "[]") << bad;
}

// With DNS rebinding a web page's name can resolve to loopback, but the browser still sends that
// name in Host. Address literals and localhost are therefore accepted, and other names are not,
// even when they begin like an address, as 127.0.0.1.nip.io does.
TEST(ClientConnectTest, HostHeaderGuardsAgainstRebinding) {
  for (const char* ok : {"", "127.0.0.1:9222", "localhost:9222", "localhost", "[::1]:9222", "10.0.0.5"})
    EXPECT_TRUE(acceptable_host_header(ok)) << ok;
  for (const char* bad : {"evil.example:9222", "evil.example", "[::1", "localhost.evil:1", "127.0.0.1.nip.io:9222"})
    EXPECT_FALSE(acceptable_host_header(bad)) << bad;
}

// A host that stays away costs a few warnings, not one per attempt.
TEST(ClientConnectTest, FailedAttemptsAreWarnedAboutSparingly) {
  FailureCount count;
  std::vector<std::uint64_t> warned;
  // fail() counts the attempt first and then says whether to warn, so failed already includes it.
  // Of 1000 failures only numbers 1, 10, 100 and 1000 are warned about.
  for (int k = 0; k < 1000; ++k)
    if (count.fail()) warned.push_back(count.failed);
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 10, 100, 1000}));
  // succeed() returns the length of the run it ends and resets the count, so a second success in a
  // row reports 0.
  EXPECT_EQ(count.succeed(), 1000u);
  EXPECT_EQ(count.succeed(), 0u);
  EXPECT_TRUE(count.fail());  // a new run of failures starts with a warning
}
