// Starting a child on Linux: fork and exec of our own rather than
// posix_spawn, so that a child that must end with this process waits, before
// it execs, until a keeper guards it.
//
// The keeper is a second child in the child's process group: a shell whose
// standard input is a pipe that only this process writes to, reading until
// it ends. However this process ends, a kill included, the kernel closes our
// end; the read then sees the end and the keeper kills the group, itself
// last: the child and whatever it started in its group. Unlike a
// parent-death signal, this follows the process rather than the thread that
// forked, and reaches the child's own children too. It is a program of its
// own, not a copy of this process left unexec'd: such a copy would keep every
// page this process had at the fork, and each page this process then wrote
// would cost a copy for as long as the keeper lives. Its signals stay
// blocked, so only SIGKILL ends it early. Until the keeper is in the group
// the child waits on a second pipe, so there is no moment at which the child
// runs unguarded; should this process die first, the child sees that pipe
// end and exits without starting the program.
//
// Between fork and exec (and in the keeper) only async-signal-safe calls are
// made: another thread may have held a lock at the moment of the fork, so
// nothing there allocates. Everything the child needs is prepared before.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/process.hpp"
#include "base/process_linux.hpp"

extern char** environ;

namespace kiv {

namespace {

using process_linux::close_fd;
using process_linux::errno_error;
using process_linux::reap;

// A pipe, close-on-exec, both ends above the standard streams: the child
// moves its streams onto 0, 1 and 2, which must not be one of these.
Status make_pipe(std::array<int, 2>& ends) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  for (int i = 0; i < 2; ++i) {
    ends[i] = fds[i];
    if (fds[i] > 2) continue;
    ends[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fds[i]);
    if (ends[i] < 0) {
      if (i == 1) close_fd(ends[0]);
      return errno_error(err);
    }
  }
  return {};
}

// A connected pair for one byte from us to the child: a send to a child that
// has died fails with EPIPE, where a pipe would raise SIGPIPE.
Status make_go_pair(std::array<int, 2>& ends) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_error(errno);
  ends = {fds[0], fds[1]};
  for (int& fd : ends) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int& other : ends) close_fd(other);
      return errno_error(err);
    }
  }
  return {};
}

// This process's environment as changed by `options`, as "NAME=value" entries.
std::vector<std::string> environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  if (options.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry = *e;
      std::string name(entry.substr(0, entry.find('=')));
      if (options.set_env.contains(name)) continue;
      if (std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end()) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.set_env) out.push_back(name + "=" + value);
  return out;
}

// Where to look for `program`: itself when it names a path, else each
// directory of this process's PATH in turn (the system's default without one).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// What the child does after the fork, all of it prepared beforehand.
struct ChildPlan {
  std::vector<char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay
  bool own_group = false;
  std::array<ChildStream, 3> streams{};
  std::array<int, 3> stream_fds{-1, -1, -1};  // the child's end of each piped stream
  int go = -1;                                 // read end: one byte once the keeper is in place
  int report = -1;                             // write end: errno when the program cannot be started
};

[[noreturn]] void fail_child(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // some are the C library's: refused
}

// Closes every descriptor from 3 on but `keep_a` and `keep_b` (-1: none).
void close_all_but(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned from = 3;
  for (int keep : {keep_a, keep_b}) {
    if (keep < 3) continue;
    if (static_cast<unsigned>(keep) > from) ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
    from = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(from, ~0u, 0);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Every signal arrives blocked (the parent blocked them around the fork):
  // whatever handlers this process has installed cannot run here.
  default_signals();
  if (plan.own_group) ::setpgid(0, 0);
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] == ChildStream::inherit) continue;
    int from = plan.stream_fds[target];
    if (plan.streams[target] == ChildStream::null) {
      from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) fail_child(plan.report, errno);
    }
    if (from == target) {
      ::fcntl(from, F_SETFD, 0);
    } else if (::dup2(from, target) < 0) {
      fail_child(plan.report, errno);
    }
    if (plan.streams[target] == ChildStream::null && from != target) ::close(from);
  }
  // Nothing else of ours goes along: sockets are opened without close-on-exec,
  // and a long-lived child (a browser) holding a copy of a connection would
  // keep it open after this process has closed it. Our copies of other
  // pipes go now, not at the exec: the keeper's, for one, must end for us
  // to send the go. The report pipe closes itself on exec.
  close_all_but(plan.report, plan.go);
  if (plan.go >= 0) {
    char byte;
    ssize_t n;
    do {
      n = ::read(plan.go, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);  // this process is gone: nothing is started
    ::close(plan.go);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(plan.report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As a PATH search does: a directory without the program, or that cannot
  // be searched, moves on to the next; any other failure is the answer.
  int err = ENOENT;
  bool denied = false;
  for (char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
      continue;
    }
    if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT)) err = EACCES;
  fail_child(plan.report, err);
}

// What the keeper runs: it reads its standard input to the end, then kills
// its own process group.
constexpr const char* kKeeperScript = "while read -r _; do :; done; kill -s KILL 0";

struct KeeperPlan {
  int tie = -1;     // read end of the tie: the keeper's standard input
  pid_t group = -1;
  int report = -1;  // write end: errno when the keeper cannot be started
  char* const* argv = nullptr;
};

// Every signal stays blocked, as it came from the fork.
[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  default_signals();
  if (::setpgid(0, plan.group) != 0 && ::getpgid(0) != plan.group) fail_child(plan.report, errno);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(plan.tie, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail_child(plan.report, errno);
  close_all_but(plan.report, -1);
  char* const no_env[] = {nullptr};
  ::execve("/bin/sh", plan.argv, no_env);
  fail_child(plan.report, errno);
}

// Blocks every signal in this thread for the life of the object.
struct SignalsBlocked {
  sigset_t old;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

// Descriptors of one start: each is closed with the object unless handed over.
struct SpawnPipes {
  std::array<std::array<int, 2>, 3> streams{{{-1, -1}, {-1, -1}, {-1, -1}}};
  std::array<int, 2> report{-1, -1};
  std::array<int, 2> go{-1, -1};
  std::array<int, 2> tie{-1, -1};
  std::array<int, 2> keeper_report{-1, -1};
  SpawnPipes() = default;
  SpawnPipes(const SpawnPipes&) = delete;
  SpawnPipes& operator=(const SpawnPipes&) = delete;
  ~SpawnPipes() {
    for (auto* ends : {&streams[0], &streams[1], &streams[2], &report, &go, &tie, &keeper_report})
      for (int& fd : *ends) close_fd(fd);
  }
};

// Why the child could not start the program (its errno), or nothing once the
// exec has closed the report pipe.
std::optional<int> read_report(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof err) return std::nullopt;
  return err;
}

}  // namespace

Result<ChildProcess> spawn_child(const std::string& program, const SpawnOptions& options) {
  const bool own_group = options.own_group || options.ends_with_this_process;
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool own_env = !options.inherit_env || !options.set_env.empty() || !options.unset_env.empty();
  std::vector<std::string> env_store = own_env ? environment(options) : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> candidates = exec_candidates(program);

  SpawnPipes pipes;
  ChildPlan plan;
  for (auto& c : candidates) plan.candidates.push_back(c.data());
  plan.argv = argv.data();
  plan.envp = own_env ? envp.data() : environ;
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.own_group = own_group;
  plan.streams = {options.in, options.out, options.err};
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] != ChildStream::pipe) continue;
    KIV_CHECK(make_pipe(pipes.streams[target]));
    // Standard input is read by the child (the pipe's read end goes to it);
    // output and error are written by it.
    plan.stream_fds[target] = pipes.streams[target][target == 0 ? 0 : 1];
  }
  KIV_CHECK(make_pipe(pipes.report));
  plan.report = pipes.report[1];
  std::array<std::string, 3> keeper_args{"kiv-keeper", "-c", kKeeperScript};
  std::array<char*, 4> keeper_argv{keeper_args[0].data(), keeper_args[1].data(), keeper_args[2].data(), nullptr};
  KeeperPlan keeper_plan;
  if (options.ends_with_this_process) {
    KIV_CHECK(make_go_pair(pipes.go));
    KIV_CHECK(make_pipe(pipes.tie));
    KIV_CHECK(make_pipe(pipes.keeper_report));
    plan.go = pipes.go[0];
    keeper_plan = {pipes.tie[0], -1, pipes.keeper_report[1], keeper_argv.data()};
  }

  pid_t pid = -1, keeper = -1;
  int keeper_err = 0;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) return errno_error(errno);
    // Both sides set the group, so it exists whichever runs first.
    if (own_group) ::setpgid(pid, pid);
    if (options.ends_with_this_process) {
      keeper_plan.group = pid;
      keeper = ::fork();
      if (keeper == 0) run_keeper(keeper_plan);
      if (keeper < 0) keeper_err = errno;
      if (keeper > 0) ::setpgid(keeper, pid);
    }
  }
  close_fd(pipes.report[1]);
  close_fd(pipes.go[0]);
  close_fd(pipes.tie[0]);
  close_fd(pipes.keeper_report[1]);
  if (options.ends_with_this_process) {
    if (keeper > 0) {
      if (auto failed = read_report(pipes.keeper_report[0])) keeper_err = *failed;
    }
    // Without a keeper the child gets no go, sees the pair end and exits.
    const char go = 1;
    if (!keeper_err && ::send(pipes.go[1], &go, 1, MSG_NOSIGNAL) != 1) keeper_err = errno;
    close_fd(pipes.go[1]);
    if (keeper_err) {
      reap(pid);
      if (keeper > 0) {
        ::kill(keeper, SIGKILL);
        reap(keeper);
      }
      return errno_error(keeper_err);
    }
  }
  if (auto failed = read_report(pipes.report[0])) {
    reap(pid);
    if (keeper > 0) {
      ::kill(keeper, SIGKILL);
      reap(keeper);
    }
    return errno_error(*failed);
  }
  const int pidfd = process_linux::pidfd_open(pid);
  if (pidfd < 0) {
    const int err = errno;
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid);
    if (keeper > 0) reap(keeper);
    return errno_error(err);
  }
  ChildProcess child;
  child.pid = pid;
  child.pidfd = pidfd;
  child.own_group = own_group;
  child.keeper = keeper;
  child.tie = std::exchange(pipes.tie[1], -1);
  // This side keeps the write end of the input and the read ends of the output.
  child.in = std::exchange(pipes.streams[0][1], -1);
  child.out = std::exchange(pipes.streams[1][0], -1);
  child.err = std::exchange(pipes.streams[2][0], -1);
  return child;
}

}  // namespace kiv
