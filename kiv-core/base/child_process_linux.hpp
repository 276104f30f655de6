#pragma once
// A child on Linux: its pid and pidfd, its keeper, and this side of its
// piped standard streams.
//
// A child stays unreaped (a zombie once it exits) until its handle is
// dropped, so its pid, and its process group id when it has a group of its
// own, can never be reused while the handle could still signal them; signals
// go through a pidfd.

#include <signal.h>

#include <optional>

#include "base/exit_status.hpp"
#include "base/pid.hpp"

namespace kiv {

// What stop_child sends first (a request to end that the child may handle),
// and a kill.
inline constexpr int kEndSignal = SIGTERM;
inline constexpr int kKillSignal = SIGKILL;

// A started child. Move-only; dropping it kills the child (and its group when
// it has one), reaps it (and its keeper) and closes the pipes still open.
struct ChildProcess {
  Pid pid = -1;
  int pidfd = -1;
  bool own_group = false;
  // With ends_with_this_process: the keeper (a child of ours in the group)
  // and this side of its tie, whose closing tells it to kill the group.
  Pid keeper = -1;
  int tie = -1;
  // This side of each piped standard stream, else -1. A holder may close one
  // early (and set it to -1), e.g. to end the child's input.
  int in = -1;
  int out = -1;
  int err = -1;
  std::optional<ExitStatus> exited;  // once seen

  bool out_open() const { return out >= 0; }
  bool err_open() const { return err >= 0; }

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

}  // namespace kiv
