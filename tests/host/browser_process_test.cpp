// Launching, watching and killing the browser: a scripted stand-in for most
// cases, and the system Chromium for one end-to-end check.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "browser.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace kiv::host;

namespace {

const fs::path kFakeBrowser = fs::path(KIV_TEST_DATA) / "browser" / "fake-browser.sh";
const fs::path kChromiumWrapper = fs::path(KIV_TEST_DATA).parent_path() / "chromium-wrapper.sh";

// The tests compare whole error texts, so a change of wording in the browser code has to be
// repeated here.
const std::string kHint =
    "browser did not expose DevTools; remote debugging may be disabled by policy (check chrome://policy "
    "\u2192 RemoteDebuggingAllowed / edge://policy \u2192 DeveloperToolsAvailability)";
const std::string kStale = "remove stale DevToolsActivePort (is the browser already running on this profile?)";

// Declare it before the browser handle in a test: locals are destroyed in reverse order, so the
// browser is ended before its profile directory is removed.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("kiv-browser-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets (or with nullptr unsets) an environment variable for one scope.
struct ScopedEnv {
  // The launched script takes its settings from the environment, so the object has to exist before
  // launch_browser is called.
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  // The variable is unset even if it had a value before the scope; the earlier value is not
  // restored.
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Drives one coroutine to its end from plain test code, on an io_context of its own. io.run()
// returns only when no work is left, so the result has been stored by the time it is moved out.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string hostname() {
  // The array starts zeroed and gethostname is told of one byte less, so the text stays terminated
  // even if a long name is cut.
  std::array<char, 256> h{};
  ::gethostname(h.data(), h.size() - 1);
  return h.data();
}

// Waits (up to `ms`) for a process that is not our child to end, through a
// pidfd, so nothing polls on a timer. A pid that is already gone counts as ended.
bool process_ends_within(pid_t pid, int ms) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that no process has this pid any more. Other errors, such as a kernel without
  // pidfd_open, count as not ended.
  if (fd < 0) return errno == ESRCH;
  // A pidfd becomes readable when its process terminates, so poll gives 1 for an exit and 0 when
  // the time is up.
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, ms);
  ::close(fd);
  return rc == 1;
}

}  // namespace

TEST(BrowserLaunchTest, ArgumentsStreamsAndPortFile) {
  ScopedEnv port("FAKE_BROWSER_PORT", "4567");
  for (bool headless : {false, true}) {
    TempDir t;
    fs::path profile = t.path / "new parent" / "my profile";  // missing parents, spaces
    auto browser = launch_browser(kFakeBrowser, profile, headless);
    ASSERT_TRUE(browser) << browser.error().chain();
    // Leading its own group lets one signal reach the browser and its helpers without touching the
    // test process.
    EXPECT_EQ(::getpgid(browser->pid), browser->pid);  // own process group
    // The profile and the parents made for it are the owner's alone.
    for (const fs::path& dir : {profile, profile.parent_path()})
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;

    auto ready = run(wait_for_devtools(profile, *browser));
    ASSERT_TRUE(ready) << ready.error().chain();
    EXPECT_EQ(ready->port, 4567);
    EXPECT_EQ(ready->browser_path, "/devtools/browser/fake");

    // The whole list is compared, so the order of the arguments counts too. The profile path
    // contains spaces and must still arrive as a single argument, which is one line in the argv
    // file.
    std::vector<std::string> expect{kFakeBrowser.string(), "--remote-debugging-port=0",
                                    "--user-data-dir=" + profile.string(), "--no-first-run",
                                    "--no-default-browser-check"};
    if (headless) expect.push_back("--headless=new");
    EXPECT_EQ(read_lines(profile / "argv"), expect);

    for (int fd = 0; fd < 3; ++fd) {
      // The links under /proc can be read only while the process exists, so the browser must still
      // be running here.
      auto link = fs::read_symlink("/proc/" + std::to_string(browser->pid) + "/fd/" + std::to_string(fd));
      EXPECT_EQ(link, "/dev/null") << "fd " << fd;
    }
  }
}

TEST(BrowserLaunchTest, StaleStateIsClearedAndWaitContinuesUntilReady) {
  TempDir t;
  fs::path profile = t.path / "profile";
  fs::create_directories(profile);
  std::ofstream(profile / "DevToolsActivePort") << "1111\n/devtools/browser/old";
  // Locks of another machine and of a process that is gone do not count.
  pid_t dead = ::fork();
  // The child leaves through _exit so that it runs none of the test program's exit handlers. Once
  // waitpid has reaped it, its pid names no process and can serve as the owner of a stale lock.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The lock is a symlink whose target is just text, the host name, a dash and a pid, as in
  // "myhost-4321"; nothing needs to exist under that name.
  fs::create_symlink(hostname() + "-" + std::to_string(dead), profile / "SingletonLock");

  auto browser = launch_browser(kFakeBrowser, profile, false);
  ASSERT_TRUE(browser) << browser.error().chain();
  EXPECT_FALSE(fs::exists(profile / "DevToolsActivePort"));

  // The browser writes its port file in steps: a lone port line is not enough.
  asio::io_context io;
  // Stays empty until the wait returns, which lets the writer coroutine below tell "still waiting"
  // from any result, good or bad.
  std::optional<kiv::Result<DevToolsPort>> ready;
  asio::steady_timer step(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        step.expires_after(std::chrono::milliseconds(150));
        co_await step.async_wait(asio::use_awaitable);
        // Only the port line is written. The wait has 350 ms to see it and must not take it as
        // ready.
        std::ofstream(profile / "DevToolsActivePort") << " 5555 \r\n";
        step.expires_after(std::chrono::milliseconds(350));
        co_await step.async_wait(asio::use_awaitable);
        EXPECT_FALSE(ready.has_value());
        std::ofstream(profile / "DevToolsActivePort") << " 5555 \r\n/devtools/browser/new\r\n";
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ready.emplace(co_await wait_for_devtools(profile, *browser)); },
      asio::detached);
  io.run();
  ASSERT_TRUE(*ready) << ready->error().chain();
  // The blanks and carriage returns are trimmed: " 5555 \r\n" gives 5555, and the path comes out
  // without its "\r".
  EXPECT_EQ((*ready)->port, 5555);
  EXPECT_EQ((*ready)->browser_path, "/devtools/browser/new");

  fs::remove(profile / "SingletonLock");
  // The pid is that of this test and surely alive, but the host name differs, so the lock must not
  // stop the launch.
  fs::create_symlink("some-other-host-" + std::to_string(::getpid()), profile / "SingletonLock");
  browser = launch_browser(kFakeBrowser, profile, false);
  EXPECT_TRUE(browser) << browser.error().chain();
}

TEST(BrowserLaunchTest, RefusesBeforeStarting) {
  TempDir t;
  fs::path locked = t.path / "locked";
  fs::create_directories(locked);
  std::ofstream(locked / "DevToolsActivePort") << "1111\n/devtools/browser/live";
  // The lock names the test process itself, on this host, so its owner is certain to be running.
  fs::create_symlink(hostname() + "-" + std::to_string(::getpid()), locked / "SingletonLock");

  fs::path busy = t.path / "busy";
  // A directory with something in it stands where the port file belongs, and removing it without
  // its contents fails with directory_not_empty.
  fs::create_directories(busy / "DevToolsActivePort" / "x");  // cannot be removed

  // A regular file in the place of a parent directory makes creating the profile below it fail
  // with not_a_directory.
  std::ofstream(t.path / "file") << "x";

  struct Case {
    const char* name;
    fs::path browser;
    fs::path profile;
    std::string message;
    std::string cause;
  } cases[] = {
      {"profile in use by a live browser", kFakeBrowser, locked, kStale,
       "profile is locked by running process " + std::to_string(::getpid())},
      {"port file cannot be removed", kFakeBrowser, busy, kStale,
       std::make_error_code(std::errc::directory_not_empty).message()},
      {"profile cannot be created", kFakeBrowser, t.path / "file" / "profile",
       "create profile dir " + (t.path / "file" / "profile").string(),
       std::make_error_code(std::errc::not_a_directory).message()},
      {"browser does not exist", t.path / "no-such-browser", t.path / "p",
       "launch " + (t.path / "no-such-browser").string(),
       std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : cases) {
    auto browser = launch_browser(c.browser, c.profile, false);
    ASSERT_FALSE(browser) << c.name;
    EXPECT_EQ(browser.error().chain(), c.message + ": " + c.cause) << c.name;
    // The fake browser records its arguments in the profile, so a missing argv file shows that it
    // was not started.
    EXPECT_FALSE(fs::exists(c.profile / "argv")) << c.name;
  }
  // The lock has to be checked before the port file is removed; in the other order, a refused
  // launch would destroy the file of the browser that is running.
  EXPECT_EQ(read_file(locked / "DevToolsActivePort"), "1111\n/devtools/browser/live");
}

TEST(BrowserLaunchTest, StartupFailuresAreFatalWithStatusThree) {
  {
    TempDir t;
    ScopedEnv exit_code("FAKE_BROWSER_EXIT", "21");
    auto browser = launch_browser(kFakeBrowser, t.path, false);
    ASSERT_TRUE(browser) << browser.error().chain();
    auto ready = run(wait_for_devtools(t.path, *browser));
    ASSERT_FALSE(ready);
    // An exit during startup puts the exit status before the hint and the remark about another
    // instance after it. A timeout, checked below, gives the hint alone.
    EXPECT_EQ(ready.error().chain(), "browser exited during startup (exit code: 21); " + kHint +
                                         "; or another instance already uses this profile");
    EXPECT_EQ(kiv::exit_status(ready.error()), 3);
  }
  {
    TempDir t;
    auto browser = launch_browser(kFakeBrowser, t.path, false);
    ASSERT_TRUE(browser) << browser.error().chain();
    // 70000 is above 65535, the highest port number, while the path line is well formed, so the
    // port alone keeps the file from counting as ready.
    std::ofstream(t.path / "DevToolsActivePort") << "70000\n/devtools/browser/x";  // never ready
    auto start = std::chrono::steady_clock::now();
    auto ready = run(wait_for_devtools(t.path, *browser, std::chrono::milliseconds(500)));
    ASSERT_FALSE(ready);
    // An unusable port file does not end the wait early; it is treated as not ready yet until the
    // whole limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(ready.error().chain(), kHint);
    EXPECT_EQ(kiv::exit_status(ready.error()), 3);
    EXPECT_FALSE(*try_wait(*browser));  // still running: the caller decides to kill
  }
}

TEST(BrowserProcessTest, WaitKillAndDrop) {
  TempDir t;
  ScopedEnv port("FAKE_BROWSER_PORT", "1234");
  ScopedEnv child("FAKE_BROWSER_CHILD", "1");
  auto browser = launch_browser(kFakeBrowser, t.path, false);
  ASSERT_TRUE(browser) << browser.error().chain();
  ASSERT_TRUE(run(wait_for_devtools(t.path, *browser)));
  // The helper is started by the fake browser, not by the test, so its pid has to come from a
  // file, read once the browser has reported ready.
  pid_t helper = std::stoi(read_file(t.path / "child-pid"));

  // A cancelled wait leaves the browser alone.
  auto raced = run([&]() -> asio::awaitable<bool> {
    // The lambda object is a temporary that lives until run() returns, so the coroutine can use
    // its captures the whole time.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    // The || operator finishes with whichever side completes first and cancels the other. Index 1
    // is the timer, so after 200 ms the wait for the exit is the side that gets cancelled.
    auto r = co_await (wait_for_exit(*browser) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  // Two levels: the outer result tells whether the check itself worked, the inner value is false
  // while the browser runs.
  auto running = try_wait(*browser);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  ASSERT_TRUE(kill_child(*browser));
  auto status = run(wait_for_exit(*browser));
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(exit_status_text(*status), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(kill_child(*browser));  // already exited: not an error
  // The helper is not a child of the test, so waitpid cannot watch it. The 10 seconds are only an
  // upper limit; the call returns as soon as the helper ends.
  EXPECT_TRUE(process_ends_within(helper, 10000)) << "helper in the browser's group survived";

  // Copied first, because the handle is replaced on the next line.
  pid_t pid = browser->pid;
  browser = kiv::Result<BrowserProcess>(BrowserProcess{});  // drop: reaps the child
  // A child that had ended but was not reaped would make waitpid return its pid; -1 with ECHILD
  // shows that nothing is left to collect.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(BrowserProcessTest, ExitCodeAndKillOnDrop) {
  {
    TempDir t;
    ScopedEnv exit_code("FAKE_BROWSER_EXIT", "7");
    auto browser = launch_browser(kFakeBrowser, t.path, false);
    ASSERT_TRUE(browser) << browser.error().chain();
    auto status = run(wait_for_exit(*browser));
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(exit_status_text(*status), "exit code: 7");
  }
  TempDir t;
  pid_t pid;
  {
    auto browser = launch_browser(kFakeBrowser, t.path, false);
    ASSERT_TRUE(browser) << browser.error().chain();
    pid = browser->pid;
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // killed and reaped by the handle
  EXPECT_EQ(errno, ECHILD);
  // Signal 0 sends nothing and only tests whether the pid exists. A zombie would still be found,
  // so -1 means the process is gone entirely.
  EXPECT_EQ(::kill(pid, 0), -1);
}

namespace {

// Live (non-zombie) processes whose command line mentions `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest, such as "meminfo", are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // A process that ended after the directory was listed leaves an empty text here and is skipped
    // as well.
    if (cmdline.find(needle) == std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold blanks or a ")", so the search
    // runs from the end. The state letter comes two places later: in "42 (a b) Z 1" the last ")"
    // is at index 7 and the "Z" at 9.
    auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(BrowserChromiumTest, HeadlessChromiumExposesDevToolsAndDiesCleanly) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium not installed";
  TempDir t;
  // The path is unique to this run, so searching command lines for it later finds the processes of
  // this browser and not those of another Chromium on the machine.
  fs::path profile = t.path / "chromium profile";
  auto browser = launch_browser(kChromiumWrapper, profile, true);
  ASSERT_TRUE(browser) << browser.error().chain();

  auto ready = run(wait_for_devtools(profile, *browser));
  ASSERT_TRUE(ready) << ready.error().chain();
  // The browser is launched with port 0, which lets the system choose a free one; the port
  // reported back must be the real choice.
  EXPECT_NE(ready->port, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ready->browser_path.rfind("/devtools/browser/", 0), 0u) << ready->browser_path;

  auto version = run(query_version(ready->port));
  ASSERT_TRUE(version) << version.error().chain();
  // ordered_json keeps the keys in the order of the text, so the comparison covers their order,
  // and any key beyond these five fails it.
  auto doc = nlohmann::ordered_json::parse(*version);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Browser", "Protocol-Version", "User-Agent", "V8-Version",
                                            "WebKit-Version"}))
      << *version;

  // Taken before the kill, while the helper processes can still be found by their command lines.
  auto before = processes_mentioning(profile.string());
  EXPECT_FALSE(before.empty());
  ASSERT_TRUE(kill_child(*browser));
  auto status = run(wait_for_exit(*browser));
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->signal, SIGKILL);
  browser = kiv::Result<BrowserProcess>(BrowserProcess{});
  for (pid_t pid : before) EXPECT_TRUE(process_ends_within(pid, 10000)) << "pid " << pid << " survived";
  // The loop above covers only the processes seen before the kill; this second search also catches
  // any that were started after it.
  EXPECT_EQ(processes_mentioning(profile.string()), std::vector<pid_t>{});
}
