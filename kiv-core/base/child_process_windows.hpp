#pragma once
// A child on Windows: its process handle, the job it runs in, and this side
// of its piped standard streams (handles, held as void* so that this header
// needs no <windows.h>).

#include <optional>

#include "base/exit_status.hpp"
#include "base/pid.hpp"

namespace kiv {

// What signal_child takes, by their Linux numbers (Windows has no signals):
// a request to end, which for a program without a console is a kill (exit
// code 1), and a kill. SIGINT (2) becomes a Ctrl+Break for a child with a
// process group of its own.
inline constexpr int kEndSignal = 15;
inline constexpr int kKillSignal = 9;

// A started child. Move-only; dropping it kills the child (and its job) and
// closes its handles.
struct ChildProcess {
  Pid pid = -1;
  void* process = nullptr;  // the process handle
  // With own_group or ends_with_this_process: the job it and what it starts
  // run in; killed as a whole, and (ends_with_this_process) by the system
  // when the last handle to it closes, which is when this process ends.
  void* job = nullptr;
  bool own_group = false;
  // This side of each piped standard stream, else null: `in` takes plain
  // blocking writes; `out` and `err` are opened for overlapped reads
  // (read_output).
  void* in = nullptr;
  void* out = nullptr;
  void* err = nullptr;
  std::optional<ExitStatus> exited;  // once seen

  bool out_open() const { return out != nullptr; }
  bool err_open() const { return err != nullptr; }

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

}  // namespace kiv
