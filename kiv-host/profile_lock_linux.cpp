// The browser's profile lock on Linux: a symlink "SingletonLock" whose
// target is "<hostname>-<pid>".
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/other_process.hpp"
#include "profile_lock.hpp"

namespace kiv::host {

std::optional<pid_t> profile_lock_pid(const std::filesystem::path& profile) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(profile / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  const auto dash = target.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  pid_t pid = 0;
  const char* digits = target.data() + dash + 1;
  auto [end, perr] = std::from_chars(digits, target.data() + target.size(), pid);
  if (perr != std::errc() || end != target.data() + target.size() || end == digits || pid <= 0) return std::nullopt;
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0 || target.substr(0, dash) != host.data()) return std::nullopt;
  // A process we may not signal still counts; one that has ended, even if
  // not yet reaped, does not.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  if (!process_info(pid) && ::kill(pid, 0) == 0) return std::nullopt;
  return pid;
}

}  // namespace kiv::host
