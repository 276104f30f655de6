// Windows: not yet. The Linux side uses these to tell what holds a browser
// profile; on Windows a browser that runs on a profile keeps its
// DevToolsActivePort file from being deleted, which is how a launch notices
// it, so nothing calls them there yet.
#include "base/other_process.hpp"
#include "base/text_windows.hpp"

namespace kiv {

// To come: open the process (PROCESS_QUERY_LIMITED_INFORMATION |
// PROCESS_VM_READ), read its command line and current directory from its
// parameter block, its parent from a Toolhelp snapshot; nullopt once it has
// exited.
std::optional<ProcessInfo> process_info(Pid) { return std::nullopt; }

// To come: Windows has no process groups; the processes of the job of a
// process (QueryInformationJobObject with JobObjectBasicProcessIdList) are
// what stands in for them.
std::vector<Pid> group_members(Pid) { return {}; }

// To come: ask the process's windows to close (WM_CLOSE to its top-level
// windows), wait for its handle up to `grace`, then TerminateProcess.
boost::asio::awaitable<Status> stop_process(Pid pid, std::chrono::milliseconds) {
  co_return wrap(windows::not_yet("stopping another process"), "stop process {}", pid);
}

}  // namespace kiv
