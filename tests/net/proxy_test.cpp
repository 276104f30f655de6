// Streams through an HTTP CONNECT proxy: a scripted fake proxy for exact bytes
// and odd answers, and tinyproxy for the real thing.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/url.hpp"
#include "net/connect.hpp"
#include "net/ws.hpp"
#include "support/test_servers.hpp"
#include "support/test_url.hpp"

namespace kiv {
namespace {

using namespace kiv::test;

Url parse(std::string_view text) { return test_url(text); }

struct Capture {
  std::mutex mutex;
  std::string request;
};

// A proxy that records the request head, answers `answer` and, after a 200,
// echoes one line back through the "tunnel".
ScriptedServer::Script fake_proxy(std::shared_ptr<Capture> capture, std::string answer) {
  return [capture, answer](tcp::socket& socket) -> asio::awaitable<void> {
    std::string head = co_await read_head(socket);
    {
      std::lock_guard lock(capture->mutex);
      capture->request = head;
    }
    co_await write_all(socket, answer);
  };
}

asio::awaitable<std::string> open_and_describe(Url target, std::optional<Url> proxy) {
  auto stream = co_await net::open_stream(target, proxy);
  if (!stream) co_return "error: " + stream.error().chain();
  tcp::no_delay nodelay;
  stream->get_option(nodelay);
  co_return nodelay.value() ? "ok" : "ok without TCP_NODELAY";
}

TEST(ProxyConnect, RequestBytesWithAndWithoutCredentials) {
  IoRunner runner;
  auto capture = std::make_shared<Capture>();
  ScriptedServer proxy(runner.io(), fake_proxy(capture, "HTTP/1.1 200 Connection established\r\n\r\n"));
  const std::string at = fmt::format("127.0.0.1:{}", proxy.port());

  EXPECT_EQ(runner.run(open_and_describe(parse("wss://relay.example/v1/pair/1"), parse("http://" + at))), "ok");
  EXPECT_EQ(capture->request, "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n");

  auto with_creds = proxy_setting("http://me%40corp:p+w@" + at);
  ASSERT_TRUE(with_creds);
  EXPECT_EQ(runner.run(open_and_describe(parse("https://[2001:db8::1]:8443/v1/nameplates"), *with_creds)), "ok");
  // base64("me@corp:p w")
  EXPECT_EQ(capture->request,
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
            "Proxy-Authorization: Basic bWVAY29ycDpwIHc=\r\n\r\n");
}

TEST(ProxyConnect, OddAnswers) {
  const std::string head_16384 = [] {
    std::string head = "HTTP/1.1 200 OK\r\nX-Fill: ";
    head += std::string(16384 - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  }();
  ASSERT_EQ(head_16384.size(), 16384u);
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "error: proxy requires unsupported auth"},
      {"HTTP/1.1 201 Created\r\n\r\n", "error: proxy CONNECT failed with HTTP 201"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "error: proxy CONNECT failed with HTTP 502"},
      {"HTTP/1.0 200 OK\r\n\r\n", "ok"},
      {"HTTP/1.1 +200\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\n", "error: proxy CONNECT: connection closed during response"},
      {"", "error: proxy CONNECT: connection closed during response"},
      {"HTTP/1.1 OK\r\n\r\n", "error: malformed HTTP response"},
      {"HTTP/1.1\r\n\r\n", "error: malformed HTTP response"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "error: malformed HTTP response"},
      {std::string(16385, 'x'), "error: proxy CONNECT: response header too large"},
      {head_16384, "ok"},
  };
  IoRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    ScriptedServer proxy(runner.io(), fake_proxy(std::make_shared<Capture>(), c.answer));
    auto url = parse(fmt::format("http://127.0.0.1:{}", proxy.port()));
    EXPECT_EQ(runner.run(open_and_describe(parse("wss://relay.example/x"), url)), c.expected);
  }
}

TEST(ProxyConnect, ConnectionErrors) {
  IoRunner runner;
  // A port that nothing listens on: bind, note it, close.
  std::uint16_t dead_port;
  {
    tcp::acceptor probe(runner.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = probe.local_endpoint().port();
  }
  auto dead = fmt::format("127.0.0.1:{}", dead_port);
  EXPECT_EQ(runner.run(open_and_describe(parse("wss://" + dead + "/x"), std::nullopt)),
            fmt::format("error: connect {}: Connection refused", dead));
  EXPECT_EQ(runner.run(open_and_describe(parse("wss://relay.example/x"), parse("http://" + dead))),
            fmt::format("error: connect proxy {}: Connection refused", dead));
  // The parser gives every http and wss URL a host; records built by hand stand in for one without.
  EXPECT_EQ(runner.run(open_and_describe(parse("wss://relay.example/x"), Url{.scheme = "http", .path = "/nohost"})),
            "error: proxy URL has no host");
  EXPECT_EQ(runner.run(open_and_describe(Url{.scheme = "wss", .path = "/x"}, std::nullopt)), "error: URL has no host");
  EXPECT_EQ(runner.run(open_and_describe(parse("gopher://relay.example/x"), std::nullopt)), "error: URL has no port");
  auto unresolvable = runner.run(open_and_describe(parse("wss://nonexistent.invalid/x"), std::nullopt));
  EXPECT_TRUE(unresolvable.starts_with("error: connect nonexistent.invalid:443: ")) << unresolvable;
}

// tinyproxy started on a free port with a generated configuration.
class Tinyproxy {
 public:
  Tinyproxy(std::uint16_t allowed_connect_port, const char* basic_auth) {
    {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = probe.local_endpoint().port();
    }
    char dir_template[] = "/tmp/kiv-tinyproxy-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    const std::string config = dir_ + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
                          << "Allow 127.0.0.1\nConnectPort " << allowed_connect_port << "\nLogLevel Info\n"
                          << (basic_auth ? std::string("BasicAuth ") + basic_auth + "\n" : std::string());
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Ready once it says so; bounded by a generous poll timeout.
    std::string log;
    char buf[512];
    while (log.find("Accepting connections") == std::string::npos) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) break;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
    ready_ = log.find("Accepting connections") != std::string::npos;
    log_fd_ = out[0];
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  bool ready_ = false;
};

bool have_tinyproxy() { return std::system("command -v tinyproxy >/dev/null 2>&1") == 0; }

asio::awaitable<std::string> exchange_through(Url target, std::optional<Url> proxy) {
  auto stream = co_await net::open_stream(target, proxy);
  if (!stream) co_return "error: " + stream.error().chain();
  co_await write_all(*stream, "ping\n");
  co_return co_await read_to_end(*stream);
}

TEST(ProxyTinyproxy, TunnelsWithAndWithoutCredentials) {
  if (!have_tinyproxy()) GTEST_SKIP() << "tinyproxy is not installed";
  IoRunner runner;
  ScriptedServer target(runner.io(), [](tcp::socket& socket) -> asio::awaitable<void> {
    std::string data;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\n", asio::as_tuple(asio::use_awaitable));
    co_await write_all(socket, "pong:" + data);
  });
  const auto target_url = parse(fmt::format("http://127.0.0.1:{}/", target.port()));

  {
    Tinyproxy open_proxy(target.port(), nullptr);
    ASSERT_TRUE(open_proxy.ready());
    auto proxy = parse(fmt::format("http://127.0.0.1:{}", open_proxy.port()));
    EXPECT_EQ(runner.run(exchange_through(target_url, proxy)), "pong:ping\n");
  }
  {
    Tinyproxy auth_proxy(target.port(), "kiv s3cret");
    ASSERT_TRUE(auth_proxy.ready());
    auto good = proxy_setting(fmt::format("http://kiv:s3cret@127.0.0.1:{}", auth_proxy.port()));
    ASSERT_TRUE(good);
    EXPECT_EQ(runner.run(exchange_through(target_url, *good)), "pong:ping\n");
    auto none = parse(fmt::format("http://127.0.0.1:{}", auth_proxy.port()));
    EXPECT_EQ(runner.run(exchange_through(target_url, none)), "error: proxy requires unsupported auth");
  }
}

}  // namespace
}  // namespace kiv
