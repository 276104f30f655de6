// A client's own browser through its life, with the stand-in browser and a
// stand-in DevTools endpoint: start, reuse, the grace period, exits on its
// own, the count's limit and stopping for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client_browser.hpp"
#include "client_profile.hpp"
#include "support/fake_devtools.hpp"
#include "support/scratch.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::host;
using namespace std::chrono_literals;

namespace {

using Endpoint = std::shared_ptr<const BrowserEndpoint>;
using Process = std::shared_ptr<BrowserProcess>;

std::size_t count_lines(const kiv::test::CapturedLines& lines, std::string_view text) {
  std::size_t n = 0;
  for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
  return n;
}

// The error's whole text, or "ok".
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "ok" : result.error().chain();
}

// True once `pid` is no process at all: ended and reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Rig {
  explicit Rig(std::size_t limit = 8, std::chrono::milliseconds grace = std::chrono::hours(1))
      : count(std::make_shared<BrowserCount>(limit)) {
    settings.browser = kiv::test::kFakeBrowserScript;
    settings.headless = true;
    settings.limits = {limit, grace};
  }

  std::shared_ptr<ClientBrowser> client(const std::string& routing_id, std::string browser = "") {
    auto s = std::make_shared<ClientBrowserSettings>(settings);
    if (!browser.empty()) s->browser = browser;
    return std::make_shared<ClientBrowser>(io.get_executor(), client_profile_dir(data.path, routing_id), s, count,
                                           log::Scope("kiv_host::browser").with("peer", routing_id));
  }

  // Runs `body` and everything it leaves behind (idle watches) to the end,
  // with a DevTools stand-in that serves until `body` is done.
  void run(std::function<asio::awaitable<void>()> body) {
    io.restart();
    devtools.emplace(io, R"({"Browser":"Fake/1.0","extra":true})");
    if (!announce_port) ::unsetenv("FAKE_BROWSER_PORT");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      devtools->close();
    }, asio::detached);
    io.run();
  }

  kiv::test::CapturedLines lines;
  asio::io_context io;
  kiv::test::TempDir data;
  std::optional<kiv::test::FakeDevTools> devtools;
  bool announce_port = true;  // false: the stand-in browser never reports its DevTools port
  ClientBrowserSettings settings;
  std::shared_ptr<BrowserCount> count;
};

}  // namespace

TEST(ClientProfileTest, IdIsAShortStableHashOfTheRoutingId) {
  // The first 8 bytes of SHA-256("abc"): a change here would orphan every
  // client's profile.
  EXPECT_EQ(client_profile_id("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(client_profile_id("abcdefghijklmnopqrstuvwxyz"), client_profile_id("abcdefghijklmnopqrstuvwxy2"));
  EXPECT_EQ(client_profile_dir("/data", "abc"), fs::path("/data/profiles/ba7816bf8f01cfea"));
}

TEST(ClientBrowserTest, StartedOnceReusedWhileRunningThenStoppedForGood) {
  Rig rig;
  auto b = rig.client("aaaa");
  pid_t pid = -1;
  rig.run([&]() -> asio::awaitable<void> {
    auto first = co_await acquire_browser(*b);
    EXPECT_TRUE(first.has_value()) << first.error().chain();
    if (!first) co_return;
    EXPECT_EQ((*first)->port, rig.devtools->port());
    EXPECT_EQ((*first)->browser_path, "/devtools/browser/fake");
    EXPECT_EQ((*first)->version, R"({"Browser":"Fake/1.0"})");
    pid = b->process->pid;

    // Back before the grace period is over: the same browser.
    release_browser(b);
    auto again = co_await acquire_browser(*b);
    EXPECT_TRUE(again.has_value() && *again == *first);
    EXPECT_TRUE(b->process && b->process->pid == pid);
    EXPECT_EQ(rig.count->running(), 1u);

    release_browser(b);
    co_await stop_browser_for_good(b);
    auto after = co_await acquire_browser(*b);
    EXPECT_EQ(error_of(after), "the host is stopping");
  });
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(b->process);
  EXPECT_EQ(rig.count->running(), 0u);

  // One launch, on the client's own profile, created owner-only.
  const fs::path profile = rig.data.path / "profiles" / client_profile_id("aaaa");
  EXPECT_EQ(b->profile, profile);
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(count_lines(rig.lines, "launched "), 1u);
  EXPECT_NE(kiv::test::slurp(profile / "argv").find("\n--headless=new\n"), std::string::npos);
  // Downloads go to the profile's own folder.
  auto preferences = nlohmann::json::parse(kiv::test::slurp(profile / "Default" / "Preferences"));
  EXPECT_EQ(preferences["download"]["default_directory"], (profile / "Downloads").string());
}

TEST(ClientBrowserTest, StoppedWhenTheGracePeriodPassesAndStartedAgainAtTheNextSession) {
  Rig rig(8, 0ms);
  auto b = rig.client("bbbb");
  pid_t pid = -1;
  rig.run([&]() -> asio::awaitable<void> {
    auto endpoint = co_await acquire_browser(*b);
    EXPECT_TRUE(endpoint.has_value());
    if (!endpoint) co_return;
    pid = b->process->pid;
    release_browser(b);
  });
  // The idle watch has run to its end: the browser is stopped and forgotten.
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(b->process);
  EXPECT_EQ(rig.count->running(), 0u);
  EXPECT_TRUE(rig.lines.has("no session for 0s: stopping the browser"));
  EXPECT_FALSE(rig.lines.has("exited on its own"));

  rig.run([&]() -> asio::awaitable<void> {
    auto endpoint = co_await acquire_browser(*b);
    EXPECT_TRUE(endpoint.has_value());
    EXPECT_TRUE(b->process && b->process->pid != pid);
    co_await stop_browser_for_good(b);
  });
  EXPECT_EQ(count_lines(rig.lines, "launched "), 2u);
}

// Killed from outside while the client is away, or while its session uses
// it: a WARN, the browser is forgotten, and the next session starts another.
TEST(ClientBrowserTest, ABrowserThatExitsOnItsOwnIsStartedAgainAtTheNextSession) {
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a session" : "while idle");
    Rig rig;
    auto b = rig.client("cccc");
    rig.run([&]() -> asio::awaitable<void> {
      auto endpoint = co_await acquire_browser(*b);
      EXPECT_TRUE(endpoint.has_value());
      if (!endpoint) co_return;
      const pid_t pid = b->process->pid;
      if (in_session) {
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        auto lost = co_await browser_lost(*b);
        EXPECT_EQ(error_of(lost), "the browser exited (signal: 9 (SIGKILL))");
        EXPECT_FALSE(b->process);
        release_browser(b);
      } else {
        release_browser(b);
        Process the_browser = b->process;
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        (void)co_await wait_for_exit(*the_browser);
      }
      auto next = co_await acquire_browser(*b);
      EXPECT_TRUE(next.has_value());
      EXPECT_TRUE(b->process && b->process->pid != pid);
      EXPECT_EQ(rig.count->running(), 1u);
      co_await stop_browser_for_good(b);
    });
    EXPECT_EQ(count_lines(rig.lines, "browser exited on its own (signal: 9 (SIGKILL)); it starts again at the "
                                     "client's next session"),
              1u);
    EXPECT_TRUE(rig.lines.has("WARN"));
    EXPECT_EQ(count_lines(rig.lines, "launched "), 2u);
    EXPECT_EQ(rig.count->running(), 0u);
  }
}

TEST(ClientBrowserTest, TheCountRefusesABrowserPastItsLimit) {
  Rig rig(1);
  auto a = rig.client("dddd");
  auto b = rig.client("eeee");
  auto broken = rig.client("ffff", "/nonexistent/browser");
  rig.run([&]() -> asio::awaitable<void> {
    auto first = co_await acquire_browser(*a);
    EXPECT_TRUE(first.has_value());
    auto refused = co_await acquire_browser(*b);
    EXPECT_EQ(error_of(refused), "browser limit reached: 1 running");
    EXPECT_FALSE(b->process);

    // A browser in its grace period still counts; stopped, it leaves room.
    release_browser(a);
    auto still_refused = co_await acquire_browser(*b);
    EXPECT_FALSE(still_refused.has_value());
    co_await stop_browser_for_good(a);
    EXPECT_EQ(rig.count->running(), 0u);

    // A launch that fails gives its place back.
    auto failed = co_await acquire_browser(*broken);
    EXPECT_TRUE(error_of(failed).starts_with("launch /nonexistent/browser: ")) << error_of(failed);
    EXPECT_EQ(rig.count->running(), 0u);

    auto second = co_await acquire_browser(*b);
    EXPECT_TRUE(second.has_value());
    co_await stop_browser_for_good(b);
  });
  EXPECT_EQ(count_lines(rig.lines, "refusing this session: browser limit reached: 1 running (--max-browsers 1)"), 2u);
  EXPECT_TRUE(rig.lines.has("cannot start the browser: launch /nonexistent/browser"));
  EXPECT_EQ(rig.count->running(), 0u);
}

// The host stops while a client's browser is still starting (this one never
// announces its DevTools port): the start fails at once instead of running
// into its time limit, and nothing is left running.
TEST(ClientBrowserTest, StoppingForGoodEndsAStartUnderWay) {
  Rig rig;
  rig.announce_port = false;
  auto b = rig.client("gggg");
  std::optional<Result<Endpoint>> started;
  pid_t pid = -1;
  rig.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> { started = co_await acquire_browser(*b); },
                   asio::detached);
    // The start runs up to its first wait for the port file.
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_EQ(b->change, ClientBrowser::Change::starting);
    if (b->process) pid = b->process->pid;
    co_await stop_browser_for_good(b);
    EXPECT_TRUE(started.has_value());
  });
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  EXPECT_TRUE(started->error().chain().starts_with("browser exited during startup (signal: 9 (SIGKILL))"))
      << started->error().chain();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(rig.count->running(), 0u);
}

// A browser is asked to close through its browser-wide DevTools endpoint,
// so that it saves its profile; a signal would lose its latest cookies.
TEST(BrowserCloseTest, AsksThroughTheBrowserWideEndpoint) {
  asio::io_context io;
  kiv::test::WsTestServer browser(io);
  kiv::test::Signal got(io);
  std::string received;
  browser.start([&](int, kiv::test::ServerSocket& ws) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    EXPECT_TRUE(ws.got_text());
    received = boost::beast::buffers_to_string(buffer.data());
    got.set();
  });
  Status sent = make_error("not run");
  kiv::test::run_test(io, [&]() -> asio::awaitable<void> {
    const BrowserEndpoint endpoint{browser.port(), "/devtools/browser/abc", "{}"};
    sent = co_await ask_browser_to_close(endpoint);
    co_await got.wait();
  });
  EXPECT_TRUE(sent.has_value()) << sent.error().chain();
  EXPECT_EQ(received, R"({"id":1,"method":"Browser.close"})");
  EXPECT_EQ(browser.targets, std::vector<std::string>{"/devtools/browser/abc"});
}
