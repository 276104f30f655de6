#pragma once
// Servers as children of a benchmark (the real kiv-relay, or a stand-in):
// started on a free loopback port, which each names on its first line
// ("listening on 127.0.0.1:PORT"); and what /proc tells about a process.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace kiv::bench {

struct ListeningChild {
  ChildProcess process;
  ChildOutput output;  // what it has written so far (standard error when piped)
  std::uint16_t port = 0;
};

// Starts `program` with standard output piped and reads its port from the
// first line. Fails with the child's own words when it does not come up
// within `timeout` (its standard error, when that is piped).
inline Result<ListeningChild> start_listening_child(const std::string& program, SpawnOptions options,
                                                    std::chrono::milliseconds timeout) {
  options.out = ChildStream::pipe;
  KIV_TRY(ChildProcess process, spawn_child(program, options));
  ListeningChild child{std::move(process), {}, 0};
  const std::string_view marker = "listening on 127.0.0.1:";
  auto listening = wait_for_stdout(
      child.process, child.output, [](std::string_view out) { return out.find('\n') != std::string_view::npos; },
      timeout);
  std::string_view line = std::string_view(child.output.out).substr(0, child.output.out.find('\n'));
  if (listening && line.starts_with(marker)) {
    std::string_view digits = line.substr(marker.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), child.port);
    if (ec == std::errc() && end == digits.data() + digits.size() && child.port != 0) return child;
  }
  (void)stop_child(child.process, SIGTERM, std::chrono::seconds(5));
  return make_error("{}", child.output.err.empty() ? std::string(line) : child.output.err);
}

// The relay (`program`, this build's by default) with "--listen 127.0.0.1:0"
// before `options.args`.
inline Result<ListeningChild> start_relay(SpawnOptions options, std::chrono::milliseconds timeout,
                                          const std::string& program = KIV_RELAY_BIN) {
  options.args.insert(options.args.begin(), {"--listen", "127.0.0.1:0"});
  return start_listening_child(program, std::move(options), timeout);
}

// The number after `key` on the first line of /proc/PID/`file` that starts
// with it, or -1.
inline long proc_field(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) {
      std::istringstream rest(line.substr(key.size()));
      long value = -1;
      rest >> value;
      return value;
    }
  return -1;
}

// Resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
inline long resident_kib(pid_t pid) { return proc_field(pid, "status", "VmRSS:"); }
// Its peak resident memory (VmHWM).
inline long peak_resident_kib(pid_t pid) { return proc_field(pid, "status", "VmHWM:"); }
// Resets its peak resident memory to what it holds now; false when that
// cannot be done.
inline bool reset_peak_resident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
// Its proportional share of memory (shared pages split among their users).
inline long proportional_kib(pid_t pid) { return proc_field(pid, "smaps_rollup", "Pss:"); }
// The soft limit on its open descriptors.
inline long open_files_limit(pid_t pid) { return proc_field(pid, "limits", "Max open files"); }

// CPU time a process has used so far, in seconds, summed over its threads
// from the scheduler's nanosecond counts; -1 when it cannot be read.
inline double cpu_seconds(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  long long ns = 0;
  bool any = false;
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) {
      ns += on_cpu;
      any = true;
    }
  }
  return any ? static_cast<double>(ns) / 1e9 : -1;
}

}  // namespace kiv::bench
