// Child processes on Windows: arguments, environment and piped streams,
// reading output with a deadline, exit codes and their text, the wait on
// the event loop, kill-on-drop through the job, and stopping another
// process by pid. The children are the tests' small Windows program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/other_process.hpp"
#include "base/process.hpp"
#include "base/text_windows.hpp"
#include "support/run_child.hpp"
#include "support/run_until.hpp"
#include "support/test_child_windows.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

const std::string& child_program() {
  static const std::string path = test::test_child_program().string();
  return path;
}

Result<ChildProcess> start(std::vector<std::string> args, SpawnOptions options = {}) {
  options.args = std::move(args);
  return spawn_child(child_program(), options);
}

// A handle to watch a process by pid that is not our child.
windows::Handle watch(Pid pid) {
  return windows::Handle(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
}

bool ends_within(const windows::Handle& process, std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(process.h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

}  // namespace

// Codes with the high bit set are exception codes (an access violation, the
// end of a console program on Ctrl+C), shown in hexadecimal as the system
// names them; the rest in decimal. Each is what a real child's exit gives.
TEST(ProcessWindowsTest, ExitCodesAndTheirText) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"0", "exit code: 0"},
      {"1", "exit code: 1"},
      {"21", "exit code: 21"},
      {"2147483647", "exit code: 2147483647"},
      {"0x80000003", "exit code: 0x80000003"},
      {"0xC0000005", "exit code: 0xc0000005"},
      {"0xC000013A", "exit code: 0xc000013a"},
      {"0xFFFFFFFF", "exit code: 0xffffffff"},
  };
  for (const auto& c : cases) {
    auto child = start({std::string("exit:") + c.code});
    ASSERT_TRUE(child) << child.error().chain();
    auto status = block_until_exit(*child, 60s);
    ASSERT_TRUE(status && *status) << c.code;
    EXPECT_EQ(exit_status_text(**status), c.text) << c.code;
    EXPECT_EQ((**status).success(), std::string(c.code) == "0") << c.code;
  }
}

TEST(ProcessWindowsTest, ArgumentsEnvironmentAndStreams) {
  const std::vector<std::string> awkward = {"plain",      "two words",       "",          "quote\"inside",
                                            "trailing\\", "back\\\\\"slash", "tab\there", "caf\xc3\xa9 \xe2\x86\x92"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";

  const struct {
    const char* name;
    std::vector<std::string> args;
    SpawnOptions options;
    std::string out, err;
    int code;
  } cases[] = {
      {"each argument as given", args, {.out = ChildStream::pipe}, expected, "", 0},
      {"output and error apart, then the exit code",
       {"out:to out", "err:to err", "out:, more", "exit:7"},
       {.out = ChildStream::pipe, .err = ChildStream::pipe},
       "to out, more",
       "to err",
       7},
      {"more than one read's worth", {"big:300000"}, {.out = ChildStream::pipe}, std::string(300000, 'x'), "", 0},
      {"environment set, replaced and removed",
       {"env:KIV_TEST_SET", "env:PATH", "env:KIV_TEST_GONE"},
       {.set_env = {{"KIV_TEST_SET", "set"}, {"path", "replaced"}},
        .unset_env = {"KIV_TEST_GONE"},
        .out = ChildStream::pipe},
       "set\nreplaced\n<unset>\n",
       "",
       0},
      {"nothing of this process's environment",
       {"env:PATH"},
       {.inherit_env = false, .out = ChildStream::pipe},
       "<unset>\n",
       "",
       0},
      {"null streams", {"out:lost", "err:lost"}, {}, "", "", 0},
      {"in a job of its own",
       {"out:grouped"},
       {.ends_with_this_process = true, .out = ChildStream::pipe},
       "grouped",
       "",
       0},
  };
  ::SetEnvironmentVariableW(L"KIV_TEST_GONE", L"gone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.args, c.options);
    ASSERT_TRUE(child) << child.error().chain();
    ChildOutput output;
    const ExitStatus status = test::run_to_end(*child, output);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(status.code, c.code);
  }
  ::SetEnvironmentVariableW(L"KIV_TEST_GONE", nullptr);

  // Standard input: what is written comes back; closing it ends the child.
  auto echo = start({"echo"}, {.in = ChildStream::pipe, .out = ChildStream::pipe});
  ASSERT_TRUE(echo) << echo.error().chain();
  const std::string sent = "line one\nline two\n";
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(echo->in, sent.data(), static_cast<DWORD>(sent.size()), &wrote, nullptr));
  ::CloseHandle(echo->in);
  echo->in = nullptr;
  ChildOutput echoed;
  EXPECT_EQ(test::run_to_end(*echo, echoed).code, 0);
  EXPECT_EQ(echoed.out, sent);

  auto missing = spawn_child("C:\\nonexistent\\kiv-test-program.exe");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain(), "");
}

// A deadline that has passed ends the wait at once and loses nothing; an
// output that ends without what was waited for fails with what standard
// error said by then.
TEST(ProcessWindowsTest, WaitingForOutputFailsAtTheDeadlineOrWhenOutputEnds) {
  auto quiet = start({"sleep"}, {.out = ChildStream::pipe, .err = ChildStream::pipe});
  ASSERT_TRUE(quiet) << quiet.error().chain();
  ChildOutput nothing;
  auto open = read_output(*quiet, nothing, std::chrono::steady_clock::now());
  ASSERT_TRUE(open) << open.error().chain();
  EXPECT_TRUE(*open);
  EXPECT_TRUE(quiet->out_open() && quiet->err_open());
  auto timed_out = wait_for_stdout(
      *quiet, nothing, [](std::string_view) { return false; }, 0ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().chain(), "timed out");
  EXPECT_EQ(nothing.out, "");

  auto leaving = start({"out:partial", "err:first ", "err:second", "exit:1"},
                       {.out = ChildStream::pipe, .err = ChildStream::pipe});
  ASSERT_TRUE(leaving) << leaving.error().chain();
  ChildOutput said;
  auto ended = wait_for_stdout(
      *leaving, said, [](std::string_view out) { return out.find("never") != out.npos; }, 60s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "standard output ended");
  EXPECT_EQ(said.out, "partial");
  EXPECT_EQ(said.err, "first second");

  auto ready = start({"out:ready\n", "sleep"}, {.out = ChildStream::pipe});
  ASSERT_TRUE(ready) << ready.error().chain();
  ChildOutput line;
  auto got = wait_for_stdout(
      *ready, line, [](std::string_view out) { return out.find('\n') != out.npos; }, 60s);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(line.out, "ready\n");
}

// The wait on the event loop: it completes on the child's exit, and a race
// it loses leaves the child running.
TEST(ProcessWindowsTest, ExitWaitOnTheEventLoop) {
  auto echo = start({"echo", "exit:3"}, {.in = ChildStream::pipe});
  ASSERT_TRUE(echo) << echo.error().chain();
  auto lost = test::run_task(wait_for_exit_within(*echo, 0ms));
  ASSERT_TRUE(lost) << lost.error().chain();
  EXPECT_FALSE(*lost);
  ::CloseHandle(echo->in);  // its end
  echo->in = nullptr;
  auto exited = test::run_task(wait_for_exit(*echo));
  ASSERT_TRUE(exited) << exited.error().chain();
  EXPECT_EQ(exited->code, 3);

  auto sleeper = start({"sleep"}, {.own_group = true});
  ASSERT_TRUE(sleeper) << sleeper.error().chain();
  auto stopped = test::run_task(stop_child_async(*sleeper, kEndSignal, 60s));
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ(stopped->code, 1);
}

// Dropping the handle ends the child and what it started; a child started
// to end with this process goes however its starter ends, a kill included
// (the job's last handle closes with the starter).
TEST(ProcessWindowsTest, KillOnDropThroughTheJob) {
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "starter in a job of its own" : "starter without a job");
    auto starter =
        start({"spawn", "sleep"}, {.own_group = own_group, .out = ChildStream::pipe, .err = ChildStream::pipe});
    ASSERT_TRUE(starter) << starter.error().chain();
    ChildOutput output;
    auto said = wait_for_stdout(
        *starter, output, [](std::string_view out) { return out.find('\n') != out.npos; }, 60s);
    ASSERT_TRUE(said) << said.error().chain() << output.err;
    const Pid grandchild = std::stoi(output.out);
    windows::Handle grand = watch(grandchild);
    ASSERT_TRUE(grand) << "no process " << grandchild;
    windows::Handle starter_handle = watch(starter->pid);
    ASSERT_TRUE(starter_handle);
    EXPECT_FALSE(ends_within(grand, 0ms));
    if (own_group) {
      *starter = ChildProcess();  // dropped: the job goes as a whole
    } else {
      ASSERT_TRUE(kill_child(*starter));  // the starter alone, as a kill would
    }
    EXPECT_TRUE(ends_within(starter_handle, 60s));
    EXPECT_TRUE(ends_within(grand, 60s)) << "the grandchild outlived its starter";
  }
}

// Another process by pid: one without windows is terminated once the grace
// has passed; one that has ended, or a pid that names none, is not an error.
TEST(ProcessWindowsTest, StoppingAnotherProcessByPid) {
  auto sleeper = start({"sleep"});
  ASSERT_TRUE(sleeper) << sleeper.error().chain();
  auto stopped = test::run_task(stop_process(sleeper->pid, 0ms));
  ASSERT_TRUE(stopped) << stopped.error().chain();
  auto status = block_until_exit(*sleeper, 0ms);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status).code, 1);

  auto ended = test::run_task(stop_process(sleeper->pid, 0ms));  // its handle is still ours: ended, not gone
  EXPECT_TRUE(ended) << ended.error().chain();
  auto none = test::run_task(stop_process(0x7ffffff0, 0ms));
  EXPECT_TRUE(none) << none.error().chain();
}

// One with a window is asked to close it, and ends as it chooses to.
TEST(ProcessWindowsTest, StoppingAProcessWithAWindowClosesIt) {
  auto windowed = start({"window"}, {.out = ChildStream::pipe});
  ASSERT_TRUE(windowed) << windowed.error().chain();
  ChildOutput output;
  auto shown = wait_for_stdout(
      *windowed, output, [](std::string_view out) { return out == "window\n"; }, 60s);
  if (!shown) GTEST_SKIP() << "no window could be shown here: " << shown.error().chain();
  auto stopped = test::run_task(stop_process(windowed->pid, 60s));
  ASSERT_TRUE(stopped) << stopped.error().chain();
  auto status = block_until_exit(*windowed, 0ms);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status).code, 0) << "terminated rather than closed";
}
