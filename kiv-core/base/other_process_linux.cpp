// Other processes through /proc and pidfds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/other_process.hpp"
#include "base/process_linux.hpp"

namespace kiv {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a process killed with SIGKILL may take to be gone: only one stuck
// in the kernel takes long.
constexpr std::chrono::seconds kKillLimit{10};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Stat {
  char state = '?';
  pid_t parent = -1;
  pid_t group = -1;
};

// State, parent and group from /proc/PID/stat. The command name in
// parentheses may hold spaces and ')': the fields come after the last ')'.
std::optional<Stat> read_stat(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  Stat out;
  if (!(rest >> out.state >> out.parent >> out.group)) return std::nullopt;
  return out;
}

bool has_ended(int pidfd) {
  pollfd exited{pidfd, POLLIN, 0};
  return ::poll(&exited, 1, 0) == 1;
}

// Completes once the process behind `pidfd` has ended, or after `limit`:
// whether it ended.
asio::awaitable<bool> ends_within(int pidfd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return has_ended(pidfd);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(ex, fd);
  asio::steady_timer timer(ex);
  for (;;) {
    if (has_ended(pidfd)) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    // The reactor is edge-triggered: an end between the check above and the
    // wait being queued could go unnoticed, and the re-check bounds that.
    timer.expires_at(std::min(until, now + std::chrono::seconds(1)));
    (void)co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read, kTuple) || timer.async_wait(kTuple));
  }
}

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  const fs::path dir = "/proc/" + std::to_string(pid);
  ProcessInfo info{pid, stat->parent, stat->group, {}, {}};
  const std::string cmdline = read_all(dir / "cmdline");
  for (std::size_t at = 0; at < cmdline.size();) {
    const auto end = cmdline.find('\0', at);
    info.args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::error_code ec;
  info.cwd = fs::read_symlink(dir / "cwd", ec);
  if (ec) info.cwd.clear();
  return info;
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto stat = read_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') out.push_back(pid);
  }
  return out;
}

asio::awaitable<Status> stop_process(pid_t pid, std::chrono::milliseconds grace) {
  // Through a pidfd: the pid cannot name another process from here on.
  int pidfd = process_linux::pidfd_open(pid);
  if (pidfd < 0) {
    if (errno == ESRCH) co_return Ok{};
    co_return process_linux::errno_error(errno);
  }
  struct Closer {
    int& fd;
    ~Closer() { process_linux::close_fd(fd); }
  } closer{pidfd};
  // Its own helpers go with it when it ends as asked; only a kill is sent
  // to the whole group, while the leader is still there to keep the group's
  // id from being given to another.
  const bool leads_group = ::getpgid(pid) == pid;
  if (process_linux::pidfd_send_signal(pidfd, SIGTERM) < 0) {
    if (errno == ESRCH) co_return Ok{};
    co_return process_linux::errno_error(errno);
  }
  if (co_await ends_within(pidfd, grace)) co_return Ok{};
  if (leads_group) ::kill(-pid, SIGKILL);
  if (process_linux::pidfd_send_signal(pidfd, SIGKILL) < 0 && errno != ESRCH)
    co_return process_linux::errno_error(errno);
  if (co_await ends_within(pidfd, kKillLimit)) co_return Ok{};
  co_return make_error("process {} still running after SIGKILL", pid);
}

}  // namespace kiv
