// Faults injected around a serving host, with the real kiv-host, kiv-relay
// and Chromium: the relay killed in the middle of a large message, the
// browser killed while a stream is open, and a proxy that hangs up in the
// middle of CONNECT. After each the host serves again or ends with its
// documented error.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <condition_variable>
#include <mutex>

#include "support/serve_helpers.hpp"

using namespace kiv::test::serve;

namespace {

// An HTTP proxy that reads each CONNECT request head and hangs up without
// answering; it counts the requests it saw.
struct HangUpProxy {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable request_seen;
  std::thread thread;

  HangUpProxy() {
    thread = std::thread([this] {
      boost::system::error_code ec;
      for (;;) {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec || stopping) return;
        std::string head;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (!ec && head.starts_with("CONNECT ")) {
          std::lock_guard lock(mutex);
          ++requests;
          request_seen.notify_all();
        }
        socket.close(ec);
      }
    });
  }
  // Waits (bounded) until `n` CONNECT requests have arrived.
  bool wait_for_requests(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return request_seen.wait_for(lock, limit, [&] { return requests >= n; });
  }
  ~HangUpProxy() {
    // A blocking accept() does not notice a close from another thread: wake
    // it with one last connection, which it drops at once.
    stopping = true;
    {
      boost::system::error_code ignored;
      asio::ip::tcp::socket poke(io);
      poke.connect({asio::ip::make_address("127.0.0.1"), port}, ignored);
    }
    thread.join();
  }
};

}  // namespace

TEST(FaultTest, RelayKilledMidMessageThenServesAgain) {
  SKIP_WITHOUT_CHROMIUM();
  ServingHost h("hhhhhhhhhhhhhhhhhhhhhhhhhh");
  ASSERT_TRUE(h.serving()) << h.host->stderr_text();
  ClientRuntime rt;
  {
    auto session = h.connect_laptop(rt);
    ASSERT_TRUE(session.has_value()) << session.error().chain();
    rt.run([&]() -> asio::awaitable<void> {
      ClientSession& s = *session;
      must(co_await s.open_stream(1));
      json target = co_await cdp(s, 1, 1, "Target.createTarget", object_of("url", "about:blank"));
      std::string target_id = target["result"]["targetId"];
      json attached =
          co_await cdp(s, 1, 2, "Target.attachToTarget", object_of("targetId", target_id, "flatten", true));
      std::string page = attached["result"]["sessionId"];
      // 32 MiB on its way back (hundreds of frames) when the relay dies.
      Bytes command = Bytes::copy(command_text(
          3, "Runtime.evaluate", object_of("expression", "'x'.repeat(32 * 1024 * 1024)", "returnByValue", true), page));
      must(co_await s.send(1, std::move(command)));
    }());
    h.relay.kill();
    ASSERT_TRUE(stdout_has(*h.host, "client laptop disconnected\n")) << h.host->stdout_text();
    // The session we held ends with an error instead of hanging.
    EXPECT_FALSE(until_session_ends(rt, *session).has_value());
  }
  EXPECT_TRUE(stderr_has(*h.host, "reconnecting in"));
  h.relay.restart();
  auto session = h.connect_laptop(rt);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run(expect_browser_answers(*session, 7));
  EXPECT_TRUE(stdout_count_reaches(*h.host, "client laptop connected\n", 2)) << h.host->stdout_text();
  EXPECT_EQ(count_of(h.host->stdout_text(), "client laptop connected\n"), 2u);
}

TEST(FaultTest, BrowserKilledWithAStreamOpenEndsRunAndTheSession) {
  SKIP_WITHOUT_CHROMIUM();
  ServingHost h("iiiiiiiiiiiiiiiiiiiiiiiiii");
  ASSERT_TRUE(h.serving()) << h.host->stderr_text();
  ClientRuntime rt;
  auto session = h.connect_laptop(rt);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run(expect_browser_answers(*session, 1));

  pid_t browser = -1;
  for (pid_t pid : browser_processes(h.profile.path / "p", h.host->pid()))
    if (kiv::parent_pid(pid) == h.host->pid()) browser = pid;
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  auto status = h.host->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(h.host->stderr_text().ends_with("error: browser exited\n")) << h.host->stderr_text();
  // The client sees its session end; nothing hangs.
  EXPECT_FALSE(until_session_ends(rt, *session).has_value());
}

TEST(FaultTest, ProxyHangingUpMidConnect) {
  SKIP_WITHOUT_CHROMIUM();
  HangUpProxy proxy;
  const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy.port);
  TempDir dir;
  // Pairing gives up at once with the proxy's failure.
  auto pair = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"pair", "--relay", "http://127.0.0.1:9", "--name", "desk", "--proxy", proxy_text},
                     .set_env = {{"KIV_CONFIG_DIR", dir.path.string()}},
                     .timeout = 60s});
  EXPECT_EQ(pair.exit_code, 1);
  EXPECT_EQ(pair.out, "");
  EXPECT_TRUE(pair.err.ends_with("error: request nameplate: proxy CONNECT: connection closed during response\n"))
      << pair.err;

  // A serving host keeps trying on its schedule and stays up.
  ClientIdentity laptop{"laptop", "jjjjjjjjjjjjjjjjjjjjjjjjjj"};
  HostConfig config("http://127.0.0.1:9", {laptop});
  auto host = Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kChromium, "--profile",
                                                      (dir.path / "profile").string(), "--proxy", proxy_text},
                                            .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "info"}}});
  ASSERT_TRUE(stderr_has(*host, "proxy CONNECT: connection closed during response")) << host->stderr_text();
  ASSERT_TRUE(stderr_has(*host, "reconnecting in"));
  EXPECT_TRUE(proxy.wait_for_requests(3, 30s));
  EXPECT_GE(proxy.requests.load(), 3);
  EXPECT_FALSE(host->wait(0ms).has_value()) << "the host gave up: " << host->stderr_text();
  host->signal(SIGINT);
  auto status = host->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << host->stderr_text();
}
