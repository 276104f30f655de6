// Other processes on Windows: stopping one by pid through its process
// handle. Telling what one runs is not needed here: on Windows a browser
// that runs on a profile keeps its DevToolsActivePort file from being
// deleted, which is how a launch notices it, so nothing asks for the holder
// of a profile.
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/handle_wait_windows.hpp"
#include "base/other_process.hpp"
#include "base/text_windows.hpp"

namespace kiv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a terminated process may take to be gone: only one stuck in the
// kernel takes long.
constexpr std::chrono::seconds kKillLimit{10};

// What closing a program's windows by hand does: a browser saves its session
// and ends as on a user's close.
BOOL CALLBACK close_window(HWND window, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(pid) && ::IsWindowVisible(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Whether the process ends within `limit`.
asio::awaitable<Result<bool>> ends_within(HANDLE process, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (windows::wait_for_handle(process) || timer.async_wait(kTuple));
  if (first.index() == 0) {
    auto waited = std::get<0>(std::move(first));
    if (!waited) co_return std::move(waited).error();
  }
  co_return has_ended(process);
}

}  // namespace

// Not needed on Windows (see above): nothing is known of another process.
std::optional<ProcessInfo> process_info(Pid) { return std::nullopt; }

// Windows has no process groups; nothing stands in for them here.
std::vector<Pid> group_members(Pid) { return {}; }

// Its visible windows are asked to close; once `grace` has passed it is
// terminated (exit code 1). Through its handle, so the pid cannot name
// another process from the first step on.
asio::awaitable<Status> stop_process(Pid pid, std::chrono::milliseconds grace) {
  windows::Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                        static_cast<DWORD>(pid)));
  if (!process) {
    // No such process (any more).
    if (::GetLastError() == ERROR_INVALID_PARAMETER) co_return Ok{};
    co_return wrap(windows::last_error(), "open process {}", pid);
  }
  if (has_ended(process.h)) co_return Ok{};
  ::EnumWindows(close_window, static_cast<LPARAM>(pid));
  KIV_CO_TRY(bool ended, co_await ends_within(process.h, grace));
  if (ended) co_return Ok{};
  if (!::TerminateProcess(process.h, 1) && !has_ended(process.h))
    co_return wrap(windows::last_error(), "terminate process {}", pid);
  KIV_CO_TRY(ended, co_await ends_within(process.h, kKillLimit));
  if (ended) co_return Ok{};
  co_return make_error("process {} still running after it was terminated", pid);
}

}  // namespace kiv
