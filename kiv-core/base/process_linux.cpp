// Child processes through a pidfd: waiting, signalling, killing, output.
// (Starting one is spawn_linux.cpp; what every OS shares, process.cpp.)
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/process_linux.hpp"

namespace kiv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using process_linux::close_fd;
using process_linux::errno_error;
using process_linux::reap;

void release(ChildProcess& child) {
  if (child.pid > 0) {
    // Kill-on-drop; the group kill also ends helpers that outlived the child,
    // and the keeper, which is in the group.
    (void)kill_child(child);
    reap(child.pid);
  }
  if (child.keeper > 0) reap(child.keeper);
  for (int* fd : {&child.pidfd, &child.tie, &child.in, &child.out, &child.err}) close_fd(*fd);
  child.pid = -1;
  child.keeper = -1;
}

// Milliseconds left until `deadline`, rounded up, as poll() takes them.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

const char* signal_abbreviation(int signal) { return sigabbrev_np(signal); }

// ---- the handle -----------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::exchange(other.pidfd, -1)),
      own_group(other.own_group),
      keeper(std::exchange(other.keeper, -1)),
      tie(std::exchange(other.tie, -1)),
      in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      exited(other.exited) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release(*this);
    pid = std::exchange(other.pid, -1);
    pidfd = std::exchange(other.pidfd, -1);
    own_group = other.own_group;
    keeper = std::exchange(other.keeper, -1);
    tie = std::exchange(other.tie, -1);
    in = std::exchange(other.in, -1);
    out = std::exchange(other.out, -1);
    err = std::exchange(other.err, -1);
    exited = other.exited;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(*this); }

// ---- exit -----------------------------------------------------------------------

Result<std::optional<ExitStatus>> try_wait(ChildProcess& child) {
  if (child.exited) return child.exited;
  if (child.pid <= 0) return make_error("no child process");
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the pid stays ours until the handle goes.
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno_error(errno);
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  child.exited = status;
  return child.exited;
}

asio::awaitable<Result<ExitStatus>> wait_for_exit(ChildProcess& child) {
  KIV_CO_TRY(auto first, try_wait(child));
  if (first) co_return *first;
  int fd = ::fcntl(child.pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return errno_error(errno);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(ex, fd);
  asio::steady_timer recheck(ex);
  for (;;) {
    KIV_CO_TRY(auto exited, try_wait(child));
    if (exited) co_return *exited;
    // The pidfd becomes readable when the child exits. The reactor is
    // edge-triggered, so an exit that lands between the check above and the
    // wait being queued could go unnoticed; the periodic re-check bounds that.
    recheck.expires_after(std::chrono::seconds(1));
    auto which = co_await (pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple) ||
                           recheck.async_wait(kTuple));
    if (which.index() == 0) {
      auto [ec] = std::get<0>(which);
      if (ec) co_return os_error(ec);
    }
  }
}

Result<std::optional<ExitStatus>> block_until_exit(ChildProcess& child, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    KIV_TRY(auto exited, try_wait(child));
    if (exited || Clock::now() >= deadline) return exited;
    pollfd exit_fd{child.pidfd, POLLIN, 0};
    if (::poll(&exit_fd, 1, poll_timeout(deadline)) < 0 && errno != EINTR) return errno_error(errno);
  }
}

// ---- signals --------------------------------------------------------------------

Status signal_child(ChildProcess& child, int sig) {
  if (child.pid <= 0) return make_error("no child process");
  if (process_linux::pidfd_send_signal(child.pidfd, sig) < 0) return errno_error(errno);
  return {};
}

Status kill_child(ChildProcess& child) {
  if (child.pid <= 0) return make_error("no child process");
  // The child is not reaped before the handle is dropped, so its pid and its
  // group id are still ours even if it has exited.
  if (!child.exited && process_linux::pidfd_send_signal(child.pidfd, SIGKILL) < 0 && errno != ESRCH)
    return errno_error(errno);
  // Helpers in its group, and its keeper; none left is fine.
  if (child.own_group) ::kill(-child.pid, SIGKILL);
  return {};
}

// ---- output ---------------------------------------------------------------------

Result<bool> read_output(ChildProcess& child, ChildOutput& output, Clock::time_point deadline) {
  std::array<pollfd, 2> fds{};
  std::array<std::pair<int*, std::string*>, 2> streams{};
  nfds_t count = 0;
  for (auto [fd, sink] : {std::pair{&child.out, &output.out}, std::pair{&child.err, &output.err}}) {
    if (*fd < 0) continue;
    fds[count] = {*fd, POLLIN, 0};
    streams[count++] = {fd, sink};
  }
  if (count == 0) return false;
  int ready;
  do {
    ready = ::poll(fds.data(), count, poll_timeout(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno_error(errno);
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    auto [fd, sink] = streams[i];
    char buf[65536];
    ssize_t got;
    do {
      got = ::read(*fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
      sink->append(buf, static_cast<std::size_t>(got));
    else if (got == 0)
      close_fd(*fd);
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
      return errno_error(errno);
  }
  return child.out >= 0 || child.err >= 0;
}

Pid parent_pid(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may hold spaces and ')': the fields
  // after the last ')' are state, then parent.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  Pid ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace kiv
