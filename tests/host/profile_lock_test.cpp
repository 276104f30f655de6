// Who holds a browser profile, told apart by what the holder runs, and what a
// launch does about it: stand-ins for browsers are shell processes whose
// command lines carry the arguments a browser would have.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/other_process.hpp"
#include "base/process.hpp"
#include "profile_lock.hpp"
#include "support/other_process.hpp"
#include "support/scratch.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::host;
using namespace std::chrono_literals;

namespace {

std::string hostname() {
  std::array<char, 256> h{};
  ::gethostname(h.data(), h.size() - 1);
  return h.data();
}

// The lock a browser leaves in its profile, naming `pid` on this machine.
void lock_profile(const fs::path& profile, pid_t pid) {
  std::error_code ec;
  fs::remove(profile / "SingletonLock", ec);
  fs::create_symlink(hostname() + "-" + std::to_string(pid), profile / "SingletonLock");
}

// A stand-in browser: `script` run by the shell, with `args` on its command
// line, in a process group of its own; ready once it has said so.
ChildProcess stand_in(const std::string& script, std::vector<std::string> args, const fs::path& cwd = {},
                      bool ends_with_us = false) {
  SpawnOptions options{.args = {"-c", script + " & echo ready; wait", "stand-in"},
                       .cwd = cwd,
                       .own_group = true,
                       .ends_with_this_process = ends_with_us,
                       .out = ChildStream::pipe};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = spawn_child("/bin/sh", options);
  EXPECT_TRUE(child) << child.error().chain();
  if (!child) return {};
  ChildOutput output;
  EXPECT_TRUE(wait_for_stdout(*child, output, [](std::string_view out) { return out == "ready\n"; }, 60s));
  return std::move(*child);
}

Status clear(const fs::path& profile, std::chrono::milliseconds grace = 10s) {
  asio::io_context io;
  Status outcome = make_error("not run");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { outcome = co_await clear_profile(profile, grace); },
                 asio::detached);
  io.run();
  return outcome;
}

// Ends a stand-in that was left alone, so that nothing outlives the test.
void end(ChildProcess& child) {
  if (child.pid > 0) (void)kill_child(child);
  child = ChildProcess();
}

}  // namespace

// A holder is told apart by its command line: kiv-host's launch arguments
// on this very profile (given as an absolute path, or relative to the
// holder's working directory) make a leftover, which a launch stops, with a
// warning, before starting; the profile without those arguments makes the
// user's own browser, and kiv-host's browser whose kiv-host still runs (it
// keeps a keeper in the browser's group) is left alone too, each with an
// error that names it. A helper process, or anything else, is just a process
// that holds the lock.
TEST(ProfileLockTest, HoldersAreToldApartAndOnlyALeftoverIsStopped) {
  kiv::test::TempDir scratch;
  const fs::path profile = scratch.path / "profile";
  fs::create_directories(profile);
  const std::string pid_text = "{pid}";
  const std::string locked = "remove stale DevToolsActivePort (is the browser already running on this profile?): "
                             "profile is locked by running process {pid}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path cwd;
    bool ends_with_us;
    ProfileHolder::Kind kind;
    std::string error;  // from clear_profile; empty: it succeeds
  };
  const Case cases[] = {
      {"kiv-host's browser left behind", {"--remote-debugging-port=0", "--user-data-dir=" + profile.string()}, {},
       false, ProfileHolder::Kind::leftover, ""},
      {"the same with a relative profile", {"--remote-debugging-port=0", "--user-data-dir=profile"}, scratch.path,
       false, ProfileHolder::Kind::leftover, ""},
      {"the user's own browser", {"--user-data-dir=" + profile.string()}, {}, false, ProfileHolder::Kind::browser,
       locked + ", a browser that kiv-host did not start; quit that browser, or give kiv-host another profile"},
      {"kiv-host's browser of a running kiv-host", {"--remote-debugging-port=0", "--user-data-dir=" + profile.string()},
       {}, true, ProfileHolder::Kind::running_host,
       locked + ", the browser of kiv-host process " + std::to_string(::getpid()) +
           ", which still runs; stop that kiv-host first, or give this one another profile"},
      {"a helper process", {"--type=renderer", "--remote-debugging-port=0", "--user-data-dir=" + profile.string()},
       {}, false, ProfileHolder::Kind::unknown, locked},
      {"another profile", {"--remote-debugging-port=0", "--user-data-dir=" + scratch.path.string()}, {}, false,
       ProfileHolder::Kind::unknown, locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::CapturedLines lines;
    ChildProcess holder = stand_in("sleep 600", c.args, c.cwd, c.ends_with_us);
    ASSERT_GT(holder.pid, 0);
    lock_profile(profile, holder.pid);
    const ProfileHolder seen = profile_holder(profile);
    EXPECT_EQ(seen.kind, c.kind);
    EXPECT_EQ(seen.pid, holder.pid);

    const Status cleared = clear(profile);
    std::string expected = c.error;
    if (auto at = expected.find(pid_text); at != std::string::npos)
      expected.replace(at, pid_text.size(), std::to_string(holder.pid));
    const auto exited = block_until_exit(holder, c.error.empty() ? 60s : 0ms);
    ASSERT_TRUE(exited);
    if (c.error.empty()) {
      EXPECT_TRUE(cleared) << cleared.error().chain();
      EXPECT_TRUE(exited->has_value()) << "still running";
      EXPECT_TRUE(lines.has(fmt::format("stopped browser {} that an earlier run left on profile {}", holder.pid,
                                        profile.string())));
      EXPECT_EQ(profile_holder(profile).kind, ProfileHolder::Kind::none);
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().chain(), expected);
      EXPECT_FALSE(exited->has_value()) << "a holder that is not ours was stopped";
      EXPECT_FALSE(lines.has("stopped browser"));
    }
    end(holder);
  }
  // Nobody: no lock, or a lock whose process has ended.
  fs::remove(profile / "SingletonLock");
  EXPECT_TRUE(clear(profile));
  ChildProcess gone = stand_in("exit 0", {});
  const pid_t gone_pid = gone.pid;
  ASSERT_TRUE(block_until_exit(gone, 60s).value());
  end(gone);  // reaped: the pid names nothing
  lock_profile(profile, gone_pid);
  EXPECT_EQ(profile_holder(profile).kind, ProfileHolder::Kind::none);
  EXPECT_TRUE(clear(profile));
}

// A leftover that does not end when asked is killed once the grace period
// is over, and what it started in its group with it.
TEST(ProfileLockTest, ALeftoverThatRefusesToEndIsKilledWithItsGroup) {
  kiv::test::TempDir scratch;
  const fs::path profile = scratch.path / "profile";
  fs::create_directories(profile);
  ChildProcess holder = stand_in("trap '' TERM; sleep 600",
                                 {"--remote-debugging-port=0", "--user-data-dir=" + profile.string()});
  ASSERT_GT(holder.pid, 0);
  std::vector<pid_t> started = group_members(holder.pid);
  std::erase(started, holder.pid);
  ASSERT_EQ(started.size(), 1u);  // its sleep
  lock_profile(profile, holder.pid);
  kiv::test::CapturedLines lines;
  const Status cleared = clear(profile, 200ms);
  EXPECT_TRUE(cleared) << cleared.error().chain();
  auto exited = block_until_exit(holder, 60s);
  ASSERT_TRUE(exited && *exited);
  EXPECT_EQ(exit_status_text(**exited), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(lines.has("stopped browser"));
  for (pid_t pid : started) EXPECT_TRUE(kiv::test::ends_within(pid, 10s)) << pid;
  end(holder);
}
