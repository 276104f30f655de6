#pragma once
// The real kiv-relay as a child of a benchmark: started on a free loopback
// port, which it names on its first line ("listening on 127.0.0.1:PORT").

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace kiv::bench {

struct RelayChild {
  ChildProcess process;
  ChildOutput output;  // what it has written so far (standard error when piped)
  std::uint16_t port = 0;
};

// Starts KIV_RELAY_BIN with "--listen 127.0.0.1:0" before `options.args`
// and standard output piped, and reads its port. Fails with the relay's own
// words when it does not come up within `timeout` (its standard error, when
// that is piped).
inline Result<RelayChild> start_relay(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.args.insert(options.args.begin(), {"--listen", "127.0.0.1:0"});
  options.out = ChildStream::pipe;
  KIV_TRY(ChildProcess process, spawn_child(KIV_RELAY_BIN, options));
  RelayChild relay{std::move(process), {}, 0};
  const std::string_view marker = "listening on 127.0.0.1:";
  auto listening = wait_for_stdout(
      relay.process, relay.output, [](std::string_view out) { return out.find('\n') != std::string_view::npos; },
      timeout);
  std::string_view line = std::string_view(relay.output.out).substr(0, relay.output.out.find('\n'));
  if (listening && line.starts_with(marker)) {
    std::string_view digits = line.substr(marker.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), relay.port);
    if (ec == std::errc() && end == digits.data() + digits.size() && relay.port != 0) return relay;
  }
  (void)stop_child(relay.process, SIGTERM, std::chrono::seconds(5));
  return make_error("{}", relay.output.err.empty() ? std::string(line) : relay.output.err);
}

// Resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace kiv::bench
