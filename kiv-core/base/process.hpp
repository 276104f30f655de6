#pragma once
// Child processes: start one with chosen arguments, environment and standard
// streams, learn whether or when it has ended, signal it, kill it, and read
// what it writes to piped streams.
//
// A child stays unreaped (a zombie once it exits) until its handle is
// dropped, so its pid, and its process group id when it has a group of its
// own, can never be reused while the handle could still signal them; signals
// go through a pidfd. Dropping the handle kills the child (and its group) and
// reaps it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

// "exit code: 21", "exit code: 0xc0000005" (high bit set), "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// Where one of the child's standard streams goes.
enum class ChildStream {
  null,     // /dev/null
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
  // does it.)
  bool ends_with_this_process = false;
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;
  ChildStream err = ChildStream::null;
};

// A started child. Move-only; dropping it kills the child (and its group when
// it has one), reaps it (and its keeper) and closes the pipes still open.
struct ChildProcess {
  pid_t pid = -1;
  int pidfd = -1;
  bool own_group = false;
  // With ends_with_this_process: the keeper (a child of ours in the group)
  // and this side of its tie, whose closing tells it to kill the group.
  pid_t keeper = -1;
  int tie = -1;
  // This side of each piped standard stream, else -1. A holder may close one
  // early (and set it to -1), e.g. to end the child's input.
  int in = -1;
  int out = -1;
  int err = -1;
  std::optional<ExitStatus> exited;  // once seen

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

// Starts `program` (looked up on PATH when it has no '/') with every signal
// at its default action and none blocked, whatever this process has set up
// for itself, and no open file of this process but the three standard
// streams. Fails with the system's reason; the caller adds what it started.
Result<ChildProcess> spawn_child(const std::string& program, const SpawnOptions& options = {});

// Has the child exited? Never blocks, never reaps.
Result<std::optional<ExitStatus>> try_wait(ChildProcess& child);

// Completes when the child has exited. Cancellable (cancelling leaves the
// child alone). Watches the pidfd, so no SIGCHLD handler is involved.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit(ChildProcess& child);

// The same with a limit: nullopt when the child is still running after
// `timeout`.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> wait_for_exit_within(ChildProcess& child,
                                                                               std::chrono::milliseconds timeout);

// The same for a thread without an event loop: nullopt when the child is
// still running after `timeout`.
Result<std::optional<ExitStatus>> block_until_exit(ChildProcess& child, std::chrono::milliseconds timeout);

// Sends `sig` to the child alone.
Status signal_child(ChildProcess& child, int sig);

// SIGKILL to the child and, when it has one, its process group. Killing a
// child that has already exited is not an error.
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

// The parent of a running process, from /proc; -1 when it has gone or cannot
// be read. Used to find what a program started below itself.
pid_t parent_pid(pid_t pid);

}  // namespace kiv
