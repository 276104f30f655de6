// Port-file parsing, exit-status text and the /json/version query against a
// scripted loopback server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "browser.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kiv::host;

TEST(BrowserPortFileTest, Readiness) {
  // The rules behind the rows: the first line is trimmed and read as a decimal port, where a plus
  // sign and leading zeros are fine but a minus sign is not, even for zero. The second line,
  // trimmed, is the path, and later lines are ignored. Without a second line the file counts as
  // not ready.
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string path;
  } cases[] = {
      {"9222\n/devtools/browser/abc", 9222, "/devtools/browser/abc"},
      {" 9222 \r\n/devtools/browser/abc\r\n", 9222, "/devtools/browser/abc"},
      {"9222\n  /p  \nignored\nlines", 9222, "/p"},
      {"+80\n/p", 80, "/p"},
      {"65535\n/p", 65535, "/p"},
      {"0009\n/p", 9, "/p"},
      {"9222", std::nullopt, ""},
      {"9222\n", std::nullopt, ""},  // single line, no path yet
      {"", std::nullopt, ""},
      {"+\n/p", std::nullopt, ""},
      {"-1\n/p", std::nullopt, ""},
      {"-0\n/p", std::nullopt, ""},
      {"65536\n/p", std::nullopt, ""},
      {"99999999999999999999\n/p", std::nullopt, ""},
      {"92 22\n/p", std::nullopt, ""},
      {"0x50\n/p", std::nullopt, ""},
      {"\n/p", std::nullopt, ""},
      {"9222\n/p\xff", std::nullopt, ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto got = parse_port_file(c.text);
    // Both sides must agree on whether there is a result, so after this check a missing result
    // means an expected one and its row is done. The path of such a row is not compared.
    ASSERT_EQ(got.has_value(), c.port.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->port, *c.port) << c.text;
    EXPECT_EQ(got->browser_path, c.path) << c.text;
  }
}

namespace {

// One-connection HTTP server: checks the request, writes the scripted pieces
// one by one (yielding in between so the client reads them separately where
// it can), then closes, unless told to hold the connection open.
struct ScriptedServer {
  // Bound and listening from construction on, so the port is known and a client can connect before
  // serve reaches its accept.
  tcp::acceptor acceptor;
  std::vector<std::string> pieces;
  bool hold_open = false;
  // The request head up to and including the blank line; stays empty if the client closed before
  // sending all of it.
  std::string request;

  ScriptedServer(asio::io_context& io, std::vector<std::string> p, bool hold = false)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), pieces(std::move(p)), hold_open(hold) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    // Turns off the joining of small writes, so that short pieces leave at once and have a chance
    // to be read one by one.
    socket.set_option(tcp::no_delay(true));
    std::string buf;
    // The read may take in more than the head. n counts the bytes up to the end of the blank line,
    // which is why the string is cut there.
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    if (!rec) request = buf.substr(0, n);
    for (const auto& piece : pieces) {
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      // The client may hang up before everything is sent, for example once it finds the head too
      // large, so a failed write just ends the server.
      if (wec) co_return;
      // Each post goes to the back of the io_context's work, which gives the client coroutine a
      // few turns to read this piece before the next one is written.
      for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (hold_open) {
      // Wait for the client to give up and close its end.
      char c;
      co_await socket.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    // The overload with an error code does not throw; the client may already have closed the
    // connection by now.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

// Runs one query against one scripted server on a private io_context. io.run returns when both
// coroutines are finished, so the result, the recorded request and the port can then be read
// without further waiting.
kiv::Result<std::string> query(std::vector<std::string> pieces, bool hold_open = false,
                               std::string* request = nullptr, std::uint16_t* port = nullptr,
                               std::chrono::steady_clock::duration deadline = std::chrono::seconds(10)) {
  asio::io_context io;
  ScriptedServer server(io, std::move(pieces), hold_open);
  std::optional<kiv::Result<std::string>> out;
  asio::co_spawn(io, server.serve(), asio::detached);
  // The lambda itself is handed over, not its result, so co_spawn keeps the closure alive for as
  // long as the coroutine runs.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await query_version(server.port(), deadline)); }, asio::detached);
  io.run();
  if (request) *request = server.request;
  if (port) *port = server.port();
  return std::move(*out);
}

std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

}  // namespace

TEST(BrowserVersionQueryTest, Responses) {
  // Holds two members that the result must not contain, extra and webSocketDebuggerUrl, and lists
  // the others out of order. The expected text has the four kept members sorted by name, with the
  // nested V8-Version value intact.
  const std::string doc =
      R"j({"WebKit-Version":"537.36 (@abc)","Browser":"HeadlessChrome/120.0","extra":[1,2],)j"
      R"j("Protocol-Version":"1.3","webSocketDebuggerUrl":"ws://x","V8-Version":{"n":1.5,"s":null}})j";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Error texts are compared as the full chain, so both the outer message and its cause are
    // fixed by these rows.
    std::string expect;  // whole version text, or the error chain
    bool ok;
  } cases[] = {
      {"404 status line reported whole",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       "query /json/version: unexpected response: HTTP/1.1 404 Not Found",
       false},
      {"HTTP/1.0 rejected even with 200",
       {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
       "query /json/version: unexpected response: HTTP/1.0 200 OK",
       false},
      {"short head", {"HTTP/1.1 20\r\n\r\n"}, "query /json/version: unexpected response: HTTP/1.1 20", false},
      {"lower-case length, empty object", {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"}, "{}", true},
      {"chunked without length",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
       "query /json/version: response without Content-Length",
       false},
      {"first length line decides",
       {"HTTP/1.1 200 OK\r\n Content-Length : x2\r\nContent-Length: 2\r\n\r\n{}"},
       "query /json/version: response without Content-Length",
       false},
      {"length with plus and spaces, extra bytes ignored",
       {"HTTP/1.1 200 OK\r\nContent-Length:  +2 \r\n\r\n{}trailing garbage"},
       "{}",
       true},
      {"members filtered and ordered",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(doc.size()) +
            "\r\n\r\n",
        doc},
       R"j({"Browser":"HeadlessChrome/120.0","Protocol-Version":"1.3","V8-Version":{"n":1.5,"s":null},)j"
       R"j("WebKit-Version":"537.36 (@abc)"})j",
       true},
      {"document not an object", {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n[1,2,3]"}, "{}", true},
      {"truncated body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Browser\":"},
       "query /json/version: truncated response", false},
      {"closed before head", {"HTTP/1.1 200 OK\r\n"}, "query /json/version: connection closed before response",
       false},
      {"closed at once", {}, "query /json/version: connection closed before response", false},
      {"head too large", {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'a')},
       "query /json/version: response header too large", false},
      {"absurd length refused", {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n{}"},
       "query /json/version: response body too large", false},
  };
  // The declared length decides how much body counts: with 2, the text after {} is dropped, while
  // 100 with 11 bytes sent is a truncated response. The huge length comes with just 2 bytes and
  // must still be reported as too large, so the limit is checked before the body is awaited.
  for (auto& c : cases) {
    auto got = query(c.pieces);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
      EXPECT_EQ(*got, c.expect) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().chain(), c.expect) << c.name;
    }
  }
}

TEST(BrowserVersionQueryTest, SendsExactRequestAndFindsSplitHead) {
  std::string request;
  std::uint16_t port = 0;
  auto head = "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n";
  // The head arrives in single bytes, so the search for its end has to work on the collected data
  // and not on one read alone.
  auto pieces = bytewise(head);
  // 22 characters, and the space added next makes the 23 that the header declares. The parser has
  // to accept the trailing space, and the member x must be dropped from the result.
  pieces.push_back(R"j({"Browser":"B","x":[]})j");
  pieces.back() += " ";  // 23 bytes of body in total
  auto got = query(pieces, false, &request, &port);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, R"j({"Browser":"B"})j");

  // Separator split across reads at every position.
  auto late = query({"HTTP/1.1 200 OK\r\nContent-Length: 2\r", "\n", "\r", "\n{", "}"});
  // The fourth piece carries the last byte of the separator together with the first byte of the
  // body, so a byte read along with the head must be kept as body.
  ASSERT_TRUE(late) << late.error().chain();
  EXPECT_EQ(*late, "{}");

  // The system picks the port, so the expected Host line can be built only after the query has
  // run.
  EXPECT_EQ(request, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n");
}

TEST(BrowserVersionQueryTest, BodyErrors) {
  // The length matches the 3 bytes of body, so the failure comes from the JSON parser and not from
  // a short read.
  auto bad = query({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{x}"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "query /json/version");
  ASSERT_TRUE(bad.error().cause);
  // Just a fragment of the cause is compared, because the rest of the text is the JSON library's
  // own wording.
  EXPECT_NE(bad.error().cause->message.find("parse error"), std::string::npos) << bad.error().chain();

  // Well-formed JSON with 10000 open brackets, 20000 bytes in total. It has to be refused for its
  // depth, with an error of its own and not a parse error.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto nested = query({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n", deep});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().chain(), "query /json/version: JSON nested too deeply");
}

TEST(BrowserVersionQueryTest, ConnectionRefused) {
  asio::io_context io;
  std::uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  std::optional<kiv::Result<std::string>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await query_version(port)); }, asio::detached);
  io.run();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message, "query /json/version");
  ASSERT_TRUE(out->error().cause);
  EXPECT_EQ(out->error().cause->message, asio::error::make_error_code(asio::error::connection_refused).message());
}

TEST(BrowserVersionQueryTest, SilentServerTimesOut) {
  const auto deadline = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // The server sends a status line without the end of the head and keeps the connection open, so
  // neither data nor a close can finish the query, just the deadline. The client then closes,
  // which ends the server's waiting read and lets io.run return.
  auto got = query({"HTTP/1.1 200 OK\r\n"}, /*hold_open=*/true, nullptr, nullptr, deadline);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "query /json/version: timed out");
  // A lower bound shows that the query did not give up early. There is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
}
