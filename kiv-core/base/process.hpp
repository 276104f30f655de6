#pragma once
// Child processes: start one with chosen arguments, environment and standard
// streams, learn whether or when it has ended, signal it, kill it, and read
// what it writes to piped streams. Dropping the handle kills the child (and
// its group) and, on Linux, reaps it. What the handle holds is per OS
// (child_process_linux.hpp, child_process_windows.hpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "base/pid.hpp"

namespace kiv {

// Where one of the child's standard streams goes.
enum class ChildStream {
  null,     // the null device
  pipe,     // a pipe whose other end the handle holds
  inherit,  // shared with this process
};

struct SpawnOptions {
  std::vector<std::string> args;               // argv[1..]; argv[0] is the program as given
  std::map<std::string, std::string> set_env;  // added or replaced
  std::vector<std::string> unset_env;          // removed
  bool inherit_env = true;                     // start from this process's environment
  std::filesystem::path cwd;                   // empty: this process's working directory
  // A process group of its own, so that killing it also ends what it forks.
  bool own_group = false;
  // The child and its group are killed however this process ends, a kill
  // included; implies own_group. (On Linux a keeper process in the group
  // does it, on Windows a job object.)
  bool ends_with_this_process = false;
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;
  ChildStream err = ChildStream::null;
};

// Starts `program` (looked up on PATH when it has no '/') with every signal
// at its default action and none blocked, whatever this process has set up
// for itself, and no open file of this process but the three standard
// streams. Fails with the system's reason; the caller adds what it started.
Result<ChildProcess> spawn_child(const std::string& program, const SpawnOptions& options = {});

// Has the child exited? Never blocks, never reaps.
Result<std::optional<ExitStatus>> try_wait(ChildProcess& child);

// Completes when the child has exited. Cancellable (cancelling leaves the
// child alone). Waits on the event loop (a pidfd, a process handle), so no
// SIGCHLD handler is involved.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit(ChildProcess& child);

// The same with a limit: nullopt when the child is still running after
// `timeout`.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> wait_for_exit_within(ChildProcess& child,
                                                                               std::chrono::milliseconds timeout);

// The same for a thread without an event loop: nullopt when the child is
// still running after `timeout`.
Result<std::optional<ExitStatus>> block_until_exit(ChildProcess& child, std::chrono::milliseconds timeout);

// Sends `sig` to the child alone. (Windows has no signals: see
// process_windows.cpp for what kEndSignal and kKillSignal do there.)
Status signal_child(ChildProcess& child, int sig);

// Kills the child and, when it has one, its process group (SIGKILL; on
// Windows its job). Killing a child that has already exited is not an error.
Status kill_child(ChildProcess& child);

// Asks the child to stop with `sig`, waits up to `grace` for it, and kills it
// when it is still there. How it ended.
Result<ExitStatus> stop_child(ChildProcess& child, int sig, std::chrono::milliseconds grace);

// The same on an event loop: the wait for the child's exit, and then for the
// kill to take effect, leaves the loop free.
boost::asio::awaitable<Result<ExitStatus>> stop_child_async(ChildProcess& child, int sig,
                                                            std::chrono::milliseconds grace);

// ---- output of piped streams ---------------------------------------------------

// What a child has written to its piped standard output and error so far.
struct ChildOutput {
  std::string out;
  std::string err;
};

// Appends what the child's piped standard output and error hold, waiting
// until something arrives or `deadline`. A stream that has ended is closed
// (its descriptor set to -1). False once neither is left open.
Result<bool> read_output(ChildProcess& child, ChildOutput& output, std::chrono::steady_clock::time_point deadline);

// Reads until `done(output.out)` holds. Fails at the deadline, or when
// standard output ends without it (after reading standard error to its end,
// within the deadline, for the reason).
Status wait_for_stdout(ChildProcess& child, ChildOutput& output, const std::function<bool(std::string_view)>& done,
                       std::chrono::milliseconds timeout);

// The parent of a running process; -1 when it has gone or cannot be read.
// Used to find what a program started below itself.
Pid parent_pid(Pid pid);

}  // namespace kiv
