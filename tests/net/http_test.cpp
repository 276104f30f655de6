#include "net/http.hpp"

#include <gtest/gtest.h>

#include "net/tls.hpp"
#include "support/test_servers.hpp"
#include "support/test_url.hpp"

namespace kiv {
namespace {

using namespace kiv::test;

// The "=" marks success, so an empty body ("=") can't be confused with an error or an empty
// result.
std::string decode(std::string_view raw) {
  auto result = decode_chunked(as_bytes(raw));
  return result ? "=" + result->str() : "error: " + result.error().chain();
}

TEST(DecodeChunked, Table) {
  // The size limits sit side by side: 10000000000000000 is 2^64 and doesn't fit 64 bits, while
  // ffffffffffffffff fits and must fail as truncated, without wrapping when added to an offset.
  // "Truncated" means a chunk has fewer bytes than announced (a is 10, 7 follow); "bad" means no
  // complete size line is left.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "=hello"},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\n\r\n", "=hello"},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "=hello"},
      {"+5\r\nhello\r\n0\r\n\r\n", "=hello"},
      {"05\r\nhello\r\n0\r\n\r\n", "=hello"},
      {" A \r\n0123456789\r\n0\r\n", "=0123456789"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n", "=abcde"},
      {"0\r\n", "="},
      {"-5\r\nhello\r\n0\r\n\r\n", "error: invalid digit in chunk size"},
      {"\r\nhello\r\n0\r\n\r\n", "error: empty chunk size"},
      {"g\r\n", "error: invalid digit in chunk size"},
      {"10000000000000000\r\n", "error: chunk size too large"},
      {"ffffffffffffffff\r\nab", "error: truncated chunked body"},
      {"a\r\nhello\r\n", "error: truncated chunked body"},
      {"5\r\nhello\r\n", "error: bad chunked body"},
      {"5\r\nhello\r\n3", "error: bad chunked body"},
      {"5\r\nhello\r\n3\r", "error: bad chunked body"},
      {"", "error: bad chunked body"},
      {"\xff\r\n", "error: chunk size line is not valid UTF-8"},
  };
  for (auto [raw, expected] : cases) EXPECT_EQ(decode(raw), expected) << raw;
}

struct Seen {
  std::mutex mutex;
  std::string request;
};

// Records the request head, writes `answer` and closes.
ScriptedServer::Script answer_once(std::shared_ptr<Seen> seen, std::string answer) {
  // The closure keeps its own copies because it runs after this function has returned. The
  // coroutine reads them through the closure, which must outlive it.
  return [seen, answer](tcp::socket& socket) -> asio::awaitable<void> {
    std::string head = co_await read_head(socket);
    {
      std::lock_guard lock(seen->mutex);
      seen->request = head;
    }
    // Answering after recording ensures the request is stored before the client can finish on this
    // answer.
    co_await write_all(socket, answer);
  };
}

asio::awaitable<std::string> post(Url url) {
  auto response = co_await http_post(url, std::nullopt);
  if (!response) co_return "error: " + response.error().chain();
  co_return fmt::format("{} {}", response->status, response->body.str());
}

TEST(HttpPost, RequestAndBodies) {
  IoRunner runner;
  const std::string two_mib(2 * 1024 * 1024, 'z');
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 hello"},
      {"HTTP/1.1 201 Created\r\n\r\n", "201 "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 hello"},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200 5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\na\r\nhello", "error: truncated chunked body"},
      {"HTTP/1.1 200 OK\r\n", "error: connection closed during response"},
      {"garbage\r\n\r\n", "error: malformed HTTP response"},
  };
  auto seen = std::make_shared<Seen>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 50));
    ScriptedServer server(runner.io(), answer_once(seen, c.answer));
    auto url = test_url(fmt::format("http://127.0.0.1:{}/base/v1/nameplates", server.port()));
    EXPECT_EQ(runner.run(post(url)), c.expected);
    EXPECT_EQ(seen->request, fmt::format("POST /base/v1/nameplates HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "Content-Length: 0\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
                                         server.port()));
  }

  // 2 MiB is cut to the first MiB without an error.
  ScriptedServer big(runner.io(), answer_once(seen, "HTTP/1.1 200 OK\r\n\r\n" + two_mib));
  auto cut = runner.run(post(test_url(fmt::format("http://127.0.0.1:{}/", big.port()))));
  EXPECT_EQ(cut, "200 " + std::string(http_body_limit, 'z'));
}

TEST(HttpPost, BodyRunsUntilTheServerCloses) {
  IoRunner runner;
  // Announces a length but sends more: the body is what arrives until close.
  ScriptedServer server(runner.io(), [](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_head(socket);
    co_await write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    co_await write_all(socket, " tail");
  });
  EXPECT_EQ(runner.run(post(test_url(fmt::format("http://127.0.0.1:{}/", server.port())))), "200 {} tail");
}

TEST(HttpPost, Https) {
  trust_test_ca();
  IoRunner runner;
  auto ctx = tls_server_context("localhost");
  ScriptedServer server(runner.io(), [ctx](tcp::socket& socket) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *ctx);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string data;
    co_await asio::async_read_until(tls, asio::dynamic_buffer(data), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"nameplate\":\"7\"}";
    co_await asio::async_write(tls, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  });
  auto url = test_url(fmt::format("https://localhost:{}/v1/nameplates", server.port()));
  EXPECT_EQ(runner.run(post(url)), "200 {\"nameplate\":\"7\"}");
}

}  // namespace
}  // namespace kiv
