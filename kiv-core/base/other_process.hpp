#pragma once
// Processes of this machine that are not our children: what one runs, which
// processes share its group, and stopping one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/pid.hpp"

namespace kiv {

struct ProcessInfo {
  Pid pid = -1;
  Pid parent = -1;
  Pid group = -1;
  std::vector<std::string> args;  // argv as the process has it now
  std::filesystem::path cwd;      // empty when it cannot be read
};

// What a live process runs; nullopt once it has ended (a zombie counts as
// ended) or when it cannot be read.
std::optional<ProcessInfo> process_info(Pid pid);

// The live processes whose process group is `group`.
std::vector<Pid> group_members(Pid group);

// Asks the process to end (SIGTERM), and when it is still there after
// `grace` kills it and, when it leads one, its process group (SIGKILL).
// Succeeds once it has ended, or when it was gone already.
boost::asio::awaitable<Status> stop_process(Pid pid, std::chrono::milliseconds grace);

}  // namespace kiv
