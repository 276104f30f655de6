/*
 * Checks how claim_nameplate turns a relay's HTTP answer into a nameplate or an error chain. A
 * local scripted server sends one canned answer per case, and a small coroutine folds the result
 * into a single string for comparison. A last test covers a relay URL that is refused.
 */
#include "pairing/nameplate.hpp"

#include <gtest/gtest.h>

#include "support/test_servers.hpp"

namespace kiv {
namespace {

using namespace kiv::test;

TEST(ClaimNameplate, ReadsTheAnswer) {
  IoRunner runner;
  struct Case {
    std::string answer;
    std::string expected;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  // The chunk size 12 is hexadecimal: 17 characters of JSON and a line break make 18 bytes. The
  // last case would be valid JSON if read whole and give "no nameplate", so its parse error shows
  // that so large a body is not accepted.
  const Case cases[] = {
      {ok + R"({"nameplate":"42"})", "=42"},
      {ok + R"({"nameplate":"","expires":600})", "="},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n{\"nameplate\":\"9\"}\n\r\n0\r\n\r\n", "=9"},
      {ok + R"({"nameplate":42})", "error: relay returned no nameplate"},
      {ok + R"(["42"])", "error: relay returned no nameplate"},
      {ok + R"("42")", "error: relay returned no nameplate"},
      {ok + R"({"Nameplate":"42"})", "error: relay returned no nameplate"},
      {"HTTP/1.1 201 Created\r\n\r\n" R"({"nameplate":"42"})", "error: relay refused nameplate request: HTTP 201"},
      {"HTTP/1.1 200 OK\r\n", "error: request nameplate: connection closed during response"},
      {ok + R"({"nameplate":"42"} x)", "error: parse nameplate response: "},
      {ok + "{" + std::string(2 * 1024 * 1024, ' ') + "}", "error: parse nameplate response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    ScriptedServer server(runner.io(), [answer = c.answer](tcp::socket& socket) -> asio::awaitable<void> {
      co_await read_head(socket);
      co_await write_all(socket, answer);
    });
    auto task = [](std::string relay) -> asio::awaitable<std::string> {
      auto result = co_await claim_nameplate(relay, std::nullopt);
      // The "=" prefix keeps an empty nameplate distinct from a failure.
      co_return result ? "=" + *result : "error: " + result.error().chain();
    };
    // The spaces and the final slash must be tolerated in the relay URL.
    std::string got = runner.run(task(fmt::format(" http://127.0.0.1:{}/ ", server.port())));
    // An expectation ending in a space is only a prefix, since the parser's own text follows; all
    // others must match exactly, or "=" would also accept "=42".
    EXPECT_TRUE(got.starts_with(c.expected) && (c.expected.back() == ' ' || got == c.expected)) << got;
  }
}

TEST(ClaimNameplate, RelayUrlErrorsAreUnchanged) {
  IoRunner runner;
  auto task = [](std::string relay) -> asio::awaitable<std::string> {
    auto result = co_await claim_nameplate(relay, std::nullopt);
    co_return result ? "=" + *result : result.error().chain();
  };
  EXPECT_EQ(runner.run(task("http://relay.example")), "refusing non-TLS relay URL");
}

}  // namespace
}  // namespace kiv
