#pragma once
// Waiting for processes that are not the test's children (a browser's
// helpers, what a killed program left): through a pidfd, so nothing polls on
// a timer, and by pid, never by name.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kiv::test {

// Whether the process ends within `limit`; one that is gone already counts.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd exited{fd, POLLIN, 0};
  const int ready = ::poll(&exited, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

}  // namespace kiv::test
