// Child processes: what a child starts with, how it ends, stopping it, and
// reading its output. (The browser's launch covers null streams, process
// groups, kill-on-drop and the asynchronous wait.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "base/process.hpp"
#include "support/other_process.hpp"
#include "support/run_child.hpp"

using namespace kiv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether `sig` is in the "SigBlk" or "SigIgn" mask of a running process.
bool in_mask(pid_t pid, const std::string& field, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
  ADD_FAILURE() << "no " << field << " for " << pid;
  return true;
}

// Every case of `cases`, once blocking and once on an event loop.
template <class Case, std::size_t N>
std::vector<std::pair<Case, bool>> cases_both_ways(const Case (&cases)[N]) {
  std::vector<std::pair<Case, bool>> out;
  for (bool on_loop : {false, true})
    for (const auto& c : cases) out.emplace_back(c, on_loop);
  return out;
}

struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(ProcessTest, ExitStatusText) {
  EXPECT_EQ(exit_status_text({0, 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({21, 0}), "exit code: 21");
  EXPECT_EQ(exit_status_text({static_cast<int>(0xC0000005u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({std::nullopt, 15}), "signal: 15 (SIGTERM)");
}

TEST(ProcessTest, ArgumentsEnvironmentStreamsAndExit) {
  ScopedEnv kept("KIV_TEST_KEPT", "kept");
  ScopedEnv dropped("KIV_TEST_DROPPED", "dropped");
  const fs::path cwd = fs::canonical(fs::temp_directory_path());
  const std::string show = R"(printf '%s|%s|%s|%s|%s|%s\n' "$0" "$1" "${KIV_TEST_KEPT-unset}" )"
                           R"("${KIV_TEST_DROPPED-unset}" "${KIV_TEST_SET-unset}" "$PWD")";
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string input;  // written to a piped standard input, which is then closed
    std::string out;
    std::string err;
    std::string status;
  } cases[] = {
      {"inherited environment with changes, working directory, error stream, exit code",
       {.args = {"-c", show + "; echo oops >&2; exit 3", "zero", "one"},
        .set_env = {{"KIV_TEST_SET", "set"}},
        .unset_env = {"KIV_TEST_DROPPED"},
        .cwd = cwd,
        .out = ChildStream::pipe,
        .err = ChildStream::pipe},
       "",
       "zero|one|kept|unset|set|" + cwd.string() + "\n",
       "oops\n",
       "exit code: 3"},
      {"only the variables given",
       {.args = {"-c", show, "zero", "one"},
        .set_env = {{"KIV_TEST_SET", "set"}},
        .inherit_env = false,
        .cwd = cwd,
        .out = ChildStream::pipe},
       "",
       "zero|one|unset|unset|set|" + cwd.string() + "\n",
       "",
       "exit code: 0"},
      {"piped input",
       {.args = {"-c", "cat; exit 0"}, .in = ChildStream::pipe, .out = ChildStream::pipe},
       "line one\nline two\n",
       "line one\nline two\n",
       "",
       "exit code: 0"},
      {"ended by a signal",
       {.args = {"-c", "echo before; kill -KILL $$"}, .out = ChildStream::pipe},
       "",
       "before\n",
       "",
       "signal: 9 (SIGKILL)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_child("/bin/sh", c.options);
    ASSERT_TRUE(child) << child.error().chain();
    EXPECT_EQ(child->in >= 0, c.options.in == ChildStream::pipe);
    EXPECT_EQ(child->err >= 0, c.options.err == ChildStream::pipe);
    if (child->in >= 0) {
      ASSERT_EQ(::write(child->in, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
      ::close(std::exchange(child->in, -1));
    }
    ChildOutput output;
    ExitStatus status = test::run_to_end(*child, output);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(exit_status_text(status), c.status);
  }

  auto missing = spawn_child("/nonexistent/kiv-test-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// The child gets default signal handling and an empty mask whatever the
// caller has set up for itself (a program that ignores SIGPIPE, a thread that
// blocks signals for its event loop).
TEST(ProcessTest, ChildStartsWithDefaultSignals) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);

  auto child = spawn_child("/bin/cat", {.in = ChildStream::pipe});

  ::sigaction(SIGUSR2, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_FALSE(in_mask(child->pid, "SigBlk", SIGUSR1));
  EXPECT_FALSE(in_mask(child->pid, "SigIgn", SIGUSR2));
}

// A descriptor left inheritable (sockets are) does not reach the child: a
// browser holding a copy of a connection would keep it open after we close it.
TEST(ProcessTest, ChildGetsNoDescriptorButItsStandardStreams) {
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);
  auto child = spawn_child("/bin/sh", {.args = {"-c", "ls /proc/$$/fd"}, .out = ChildStream::pipe});
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_TRUE(child) << child.error().chain();
  ChildOutput output;
  EXPECT_TRUE(test::run_to_end(*child, output).success()) << output.err;
  EXPECT_EQ(output.out, "0\n1\n2\n");
}

TEST(ProcessTest, StoppingWaitsForTheChildThenKillsIt) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    bool exits_first;
    std::string status;
  } cases[] = {
      {"stops when asked", "echo ready; exec sleep 600", 60s, false, "signal: 15 (SIGTERM)"},
      {"refuses, so it is killed after the grace", "trap '' TERM; echo ready; exec sleep 600", 200ms, false,
       "signal: 9 (SIGKILL)"},
      {"has already exited: nothing is sent", "echo ready; exit 5", 60s, true, "exit code: 5"},
  };
  // The blocking stop and its event-loop twin behave alike.
  for (const auto& [c, on_loop] : cases_both_ways(cases)) {
    SCOPED_TRACE(std::string(c.name) + (on_loop ? " (event loop)" : ""));
    auto child = spawn_child("/bin/sh", {.args = {"-c", c.script}, .out = ChildStream::pipe});
    ASSERT_TRUE(child) << child.error().chain();
    ChildOutput output;
    ASSERT_TRUE(wait_for_stdout(*child, output, [](std::string_view out) { return out == "ready\n"; }, 60s));
    if (c.exits_first) {
      ASSERT_TRUE(block_until_exit(*child, 60s).value());
    }
    Result<ExitStatus> status = make_error("not run");
    if (on_loop) {
      asio::io_context io;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { status = co_await stop_child_async(*child, SIGTERM, c.grace); },
                     asio::detached);
      io.run();
    } else {
      status = stop_child(*child, SIGTERM, c.grace);
    }
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(exit_status_text(*status), c.status);

    // Ended but not reaped: the pid cannot go to another process while the
    // handle could still signal it. Dropping the handle reaps it.
    const pid_t pid = child->pid;
    EXPECT_EQ(::kill(pid, 0), 0);
    *child = ChildProcess();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessTest, WaitingForOutputFailsAtTheDeadlineOrWhenOutputEnds) {
  auto quiet = spawn_child("/bin/sh", {.args = {"-c", "exec sleep 600"}, .out = ChildStream::pipe});
  ASSERT_TRUE(quiet) << quiet.error().chain();
  ChildOutput nothing;
  auto waited = wait_for_stdout(*quiet, nothing, [](std::string_view out) { return !out.empty(); }, 0ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().chain(), "timed out");
  auto still = block_until_exit(*quiet, 0ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  // The reason a child gives on its way out is read to its end.
  auto leaving = spawn_child("/bin/sh", {.args = {"-c", "echo partial; echo first >&2; echo second >&2; exit 1"},
                                         .out = ChildStream::pipe,
                                         .err = ChildStream::pipe});
  ASSERT_TRUE(leaving) << leaving.error().chain();
  ChildOutput said;
  waited = wait_for_stdout(*leaving, said, [](std::string_view out) { return out.find("ready") != out.npos; }, 60s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().chain(), "standard output ended");
  EXPECT_EQ(said.out, "partial\n");
  EXPECT_EQ(said.err, "first\nsecond\n");
}

namespace {

// The process group of a process, or -1 once it has gone.
pid_t group_of(pid_t pid) { return ::getpgid(pid); }

// This process's children, from /proc.
std::size_t children_count() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) ++n;
  }
  return n;
}

}  // namespace

// A child that is to end with this process gets a keeper: a second child of
// ours in the child's own group, which kills that group once we are gone.
// Meanwhile the child is as any other: its own group leader, only its
// standard streams, and what it starts stays in its group. Dropping the
// handle ends the child, what it started and the keeper, and reaps both.
TEST(ProcessTest, AChildThatEndsWithUsHasAKeeperInItsGroup) {
  auto child = spawn_child("/bin/sh", {.args = {"-c", "sleep 600 & echo $!; ls /proc/$$/fd; exec sleep 600"},
                                       .ends_with_this_process = true,
                                       .out = ChildStream::pipe});
  ASSERT_TRUE(child) << child.error().chain();
  ChildOutput output;
  // Four lines: the helper's pid (which may itself end in a 2), then the
  // child's descriptors.
  ASSERT_TRUE(wait_for_stdout(
      *child, output, [](std::string_view out) { return std::ranges::count(out, '\n') == 4; }, 60s))
      << output.out;
  const pid_t helper = std::stoi(output.out);
  EXPECT_EQ(output.out.substr(output.out.find('\n') + 1), "0\n1\n2\n");
  EXPECT_TRUE(child->own_group);
  ASSERT_GT(child->keeper, 0);
  EXPECT_EQ(group_of(child->pid), child->pid);
  EXPECT_EQ(group_of(child->keeper), child->pid);
  EXPECT_EQ(group_of(helper), child->pid);
  EXPECT_EQ(parent_pid(child->keeper), ::getpid());
  EXPECT_NE(group_of(::getpid()), child->pid);

  const pid_t pid = child->pid, keeper = child->keeper;
  *child = ChildProcess();
  for (pid_t gone : {pid, keeper}) {
    EXPECT_EQ(::waitpid(gone, nullptr, WNOHANG), -1) << gone;  // reaped
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_TRUE(kiv::test::ends_within(helper, 10s));
}

// A child that cannot be started leaves nothing behind, keeper or not.
TEST(ProcessTest, AFailedStartLeavesNoChildBehind) {
  const std::size_t before = children_count();
  for (bool ends_with_us : {false, true}) {
    SCOPED_TRACE(ends_with_us ? "with a keeper" : "without a keeper");
    auto missing = spawn_child("/nonexistent/kiv-test-program", {.ends_with_this_process = ends_with_us});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    auto bad_dir = spawn_child("/bin/true", {.cwd = "/nonexistent/kiv-test-dir", .ends_with_this_process = ends_with_us});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().chain(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(children_count(), before);
  }
  // A name without a slash is looked up on PATH, past directories without it.
  ScopedEnv path("PATH", "/nonexistent/kiv-test-dir:/usr/bin:/bin");
  auto found = spawn_child("true");
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_TRUE(block_until_exit(*found, 60s).value());
  EXPECT_TRUE(found->exited->success());
}
