// The browser's life next to the real kiv-host's: a kill of kiv-host takes
// the browser and everything it started along, so the next run starts
// afresh on the same profile; a browser that an earlier run left on the
// profile is stopped with a warning; one that is not kiv-host's, or that a
// running kiv-host uses, is left alone and the launch fails naming it.
#include <boost/asio/ip/tcp.hpp>

#include "base/other_process.hpp"
#include "support/fake_devtools.hpp"
#include "support/other_process.hpp"
#include "support/serve_helpers.hpp"

using namespace kiv::test::serve;

namespace {

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// The browser a host started: its child that leads a process group of its own.
pid_t browser_of(pid_t host) {
  for (pid_t pid : children_of(host))
    if (::getpgid(pid) == pid) return pid;
  return -1;
}

// True once no live process is left in `group`; each one's end is awaited
// through a pidfd, within 60 s in all.
bool group_gone(pid_t group) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (auto members = group_members(group); !members.empty(); members = group_members(group)) {
    for (pid_t pid : members) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)kiv::test::ends_within(pid, left);
    }
  }
  return true;
}

// Sets an environment variable for one scope (the host, and the browser it
// starts, inherit it).
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// The stand-in browser's DevTools endpoint, served while the object lives.
struct FakeEndpoint {
  asio::io_context io;
  kiv::test::FakeDevTools devtools{io, R"({"Browser":"Fake/1.0","Protocol-Version":"1.3"})"};
  std::thread thread{[this] { io.run(); }};
  ~FakeEndpoint() {
    asio::post(io, [this] { devtools.close(); });
    thread.join();
  }
};

// A free loopback port, for a browser that is to listen on one of its own.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

}  // namespace

// kill -9 of kiv-host: nothing catches it, yet the browser and every process
// of its group end (Chromium's zygotes, GPU and renderers; the stand-in's
// helper that would otherwise sleep on), and a new run on the same profile
// starts as if the first had never been.
TEST(BrowserLifetimeTest, KillingTheHostEndsTheBrowserAndAllItStarted) {
  struct Case {
    const char* name;
    bool chromium;
  } cases[] = {{"chromium", true}, {"stand-in that starts a helper", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chromium && !fs::exists("/usr/bin/chromium")) continue;
    std::optional<FakeEndpoint> endpoint;
    std::optional<ScopedEnv> helper;
    if (!c.chromium) {
      endpoint.emplace();
      helper.emplace("FAKE_BROWSER_CHILD", "1");
    }
    const std::string browser = c.chromium ? kChromium : kFakeBrowser;
    ClientIdentity laptop{"laptop", "kkkkkkkkkkkkkkkkkkkkkkkkkk"};
    HostConfig config("http://127.0.0.1:9", {laptop});
    TempDir profile;
    const auto dir = profile.path / "p";
    auto host = start_host(config, dir, browser);
    ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
    const pid_t main = browser_of(host->pid());
    ASSERT_GT(main, 0);
    const std::vector<pid_t> members = group_members(main);
    ASSERT_GE(members.size(), 3u);  // the browser, what it started, and its keeper

    ASSERT_TRUE(host->signal(SIGKILL));
    ASSERT_TRUE(host->wait(60s).has_value());
    for (pid_t pid : members) EXPECT_TRUE(kiv::test::ends_within(pid, 30s)) << "pid " << pid << " survived";
    EXPECT_TRUE(group_gone(main));
    if (c.chromium) {
      EXPECT_TRUE(browser_gone(dir, host->pid()));
    }

    auto again = start_host(config, dir, browser);
    EXPECT_TRUE(stdout_has(*again, "serving 1 client(s)\n")) << again->stderr_text();
    ASSERT_TRUE(again->signal(SIGINT));
    auto status = again->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << again->stderr_text();
  }
}

// Browsers already on the profile when kiv-host starts, each a real Chromium:
// one started with kiv-host's own arguments whose kiv-host is gone is
// stopped, with a warning naming it, and the run goes on; one the user
// started (here with a DevTools port of its own) and one that a running
// kiv-host uses are left running, and the run fails naming them.
TEST(BrowserLifetimeTest, BrowsersAlreadyOnTheProfile) {
  SKIP_WITHOUT_CHROMIUM();
  ClientIdentity laptop{"laptop", "llllllllllllllllllllllllll"};
  HostConfig config("http://127.0.0.1:9", {laptop});
  TempDir profile;
  const auto dir = profile.path / "p";
  fs::create_directories(dir);
  const std::string stale = "error: remove stale DevToolsActivePort (is the browser already running on this profile?): ";
  auto browser_on = [&](const std::string& port_arg) {
    auto b = Process::start(kChromium, {.args = {port_arg, "--user-data-dir=" + dir.string(), "--no-first-run",
                                                 "--no-default-browser-check", "--headless=new"}});
    EXPECT_TRUE(b->wait_for_stderr([](std::string_view err) { return err.find("DevTools listening on") != err.npos; }))
        << b->stderr_text();
    return b;
  };

  {
    auto left = browser_on("--remote-debugging-port=0");
    auto host = start_host(config, dir);
    EXPECT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
    // Logged before the line above, but on the other stream: waited for.
    EXPECT_TRUE(stderr_has(*host, fmt::format("stopped browser {} that an earlier run left on profile {}", left->pid(),
                                              dir.string())))
        << host->stderr_text();
    EXPECT_TRUE(left->wait(60s).has_value());

    // A second kiv-host on the profile while this one serves.
    auto second = kiv::test::run_process(
        KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kChromium, "--profile", dir.string()},
                       .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "error"}},
                       .timeout = 60s});
    EXPECT_EQ(second.exit_code, 1);
    const pid_t in_use = browser_of(host->pid());
    EXPECT_EQ(second.err, stale + fmt::format("profile is locked by running process {}, the browser of kiv-host "
                                              "process {}, which still runs; stop that kiv-host first, or give this "
                                              "one another profile\n",
                                              in_use, host->pid()));
    EXPECT_EQ(browser_of(host->pid()), in_use);  // still serving with it

    ASSERT_TRUE(host->signal(SIGINT));
    auto status = host->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << host->stderr_text();
  }

  auto users = browser_on("--remote-debugging-port=" + std::to_string(free_port()));
  auto refused = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kChromium, "--profile", dir.string()},
                     .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "error"}},
                     .timeout = 60s});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, stale + fmt::format("profile is locked by running process {}, a browser that kiv-host did "
                                             "not start; quit that browser, or give kiv-host another profile\n",
                                             users->pid()));
  EXPECT_FALSE(users->wait(0ms).has_value());  // left running
}
