#pragma once
// How a child process ended, and its text in messages.

#include <optional>
#include <string>

namespace kiv {

// An exit code, or the signal that killed it (never on Windows).
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

// "exit code: 21", "exit code: 0xc0000005" (high bit set: a Windows exception
// code), "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// The signal's short name ("KILL"), or null when the OS has none for it.
// (Per OS.)
const char* signal_abbreviation(int signal);

}  // namespace kiv
