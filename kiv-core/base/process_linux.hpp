#pragma once
// What the Linux sources about processes share: process file descriptors
// (through direct system calls: this glibc's <sys/pidfd.h> lacks C linkage
// for C++), and small descriptor and reaping helpers.

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"

namespace kiv::process_linux {

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

inline Error errno_error(int err) { return os_error(std::error_code(err, std::generic_category())); }

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for a child of ours that has ended, or is about to, and reaps it.
inline void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kiv::process_linux
