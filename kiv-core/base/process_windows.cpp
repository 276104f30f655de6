// Child processes through their process and job handles: waiting (on the
// event loop through a thread-pool wait), killing, the parent of a process.
// (Starting one is spawn_windows.cpp; what every OS shares, process.cpp.)
#include <windows.h>
#include <tlhelp32.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <utility>

#include "base/process.hpp"
#include "base/text_windows.hpp"

namespace kiv {

namespace asio = boost::asio;

namespace {

void close(void*& handle) {
  if (handle) ::CloseHandle(handle);
  handle = nullptr;
}

void release(ChildProcess& child) {
  if (child.process) (void)kill_child(child);  // kill-on-drop, the job's other processes too
  for (void** h : {&child.process, &child.job, &child.in, &child.out, &child.err}) close(*h);
  child.pid = -1;
}

void take(ChildProcess& to, ChildProcess& from) {
  to.pid = std::exchange(from.pid, -1);
  to.process = std::exchange(from.process, nullptr);
  to.job = std::exchange(from.job, nullptr);
  to.own_group = from.own_group;
  to.in = std::exchange(from.in, nullptr);
  to.out = std::exchange(from.out, nullptr);
  to.err = std::exchange(from.err, nullptr);
  to.exited = from.exited;
}

// A wait of the system's thread pool for the process's end, which wakes a
// timer on the loop: unlike a wait on the handle itself, the timer's wait
// can be cancelled (a race lost).
struct ExitWatch {
  explicit ExitWatch(const asio::any_io_executor& ex) : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  asio::steady_timer wake;
  bool ended = false;  // on the loop only
  HANDLE wait = nullptr;
};

void CALLBACK on_exit(void* context, BOOLEAN) {
  // The watch outlives the registered wait: see wait_for_exit.
  auto* self = static_cast<std::shared_ptr<ExitWatch>*>(context);
  asio::post((*self)->executor, [watch = *self] {
    watch->ended = true;
    watch->wake.cancel();
  });
}

}  // namespace

const char* signal_abbreviation(int) { return nullptr; }

// ---- the handle -----------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { take(*this, other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release(*this);
    take(*this, other);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(*this); }

// ---- exit -----------------------------------------------------------------------

Result<std::optional<ExitStatus>> try_wait(ChildProcess& child) {
  if (child.exited) return child.exited;
  if (!child.process) return make_error("no child process");
  const DWORD state = ::WaitForSingleObject(child.process, 0);
  if (state == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (state != WAIT_OBJECT_0) return windows::last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process, &code)) return windows::last_error();
  child.exited = ExitStatus{static_cast<int>(code), 0};
  return child.exited;
}

asio::awaitable<Result<ExitStatus>> wait_for_exit(ChildProcess& child) {
  KIV_CO_TRY(auto first, try_wait(child));
  if (first) co_return *first;
  auto watch = std::make_shared<ExitWatch>(co_await asio::this_coro::executor);
  // Held by the registered wait until it is unregistered below (which waits
  // for a callback that is running), whatever ends this coroutine.
  auto context = std::make_unique<std::shared_ptr<ExitWatch>>(watch);
  if (!::RegisterWaitForSingleObject(&watch->wait, child.process, on_exit, context.get(), INFINITE,
                                     WT_EXECUTEONLYONCE))
    co_return windows::last_error();
  struct Unregister {
    HANDLE wait;
    ~Unregister() { ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE); }
  } unregister{watch->wait};
  while (!watch->ended) {
    (void)co_await watch->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return make_error("cancelled");
  }
  KIV_CO_TRY(auto exited, try_wait(child));
  if (!exited) co_return make_error("the process handle was signalled before the process ended");
  co_return *exited;
}

Result<std::optional<ExitStatus>> block_until_exit(ChildProcess& child, std::chrono::milliseconds timeout) {
  KIV_TRY(auto exited, try_wait(child));
  if (exited) return exited;
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD state = ::WaitForSingleObject(child.process, ms);
  if (state != WAIT_OBJECT_0 && state != WAIT_TIMEOUT) return windows::last_error();
  return try_wait(child);
}

// ---- stopping -------------------------------------------------------------------

Status signal_child(ChildProcess& child, int sig) {
  if (!child.process) return make_error("no child process");
  if (sig == kEndSignal || sig == kKillSignal) return kill_child(child);
  // Ctrl+Break reaches a process group, and only one that shares our console.
  if (sig == 2 && child.own_group) {
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.pid))) return windows::last_error();
    return {};
  }
  return make_error("signal {}: not on Windows", sig);
}

Status kill_child(ChildProcess& child) {
  if (!child.process) return make_error("no child process");
  // The job first: it ends what the child started too, even once the child
  // itself is gone.
  if (child.job && !::TerminateJobObject(child.job, 1)) return windows::last_error();
  if (child.exited) return {};
  if (!child.job && !::TerminateProcess(child.process, 1)) {
    const auto error = windows::last_error_code();
    // Refused because it has ended meanwhile: not an error.
    if (::WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) return {};
    return os_error(error);
  }
  return {};
}

// ---- output ---------------------------------------------------------------------

// Not yet on Windows (nothing starts a child with piped streams there yet):
// it must wait, up to the deadline, for the first of the two pipes to have
// data with overlapped reads on named pipes, append what they hold, and
// close a pipe that has ended.
Result<bool> read_output(ChildProcess&, ChildOutput&, std::chrono::steady_clock::time_point) {
  return windows::not_yet("reading a child's output");
}

Pid parent_pid(Pid pid) {
  windows::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.h, &entry); more; more = ::Process32NextW(snapshot.h, &entry))
    if (static_cast<Pid>(entry.th32ProcessID) == pid) return static_cast<Pid>(entry.th32ParentProcessID);
  return -1;
}

}  // namespace kiv
