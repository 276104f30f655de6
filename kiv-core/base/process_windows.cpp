// Child processes through their process and job handles: waiting (on the
// event loop through a thread-pool wait), killing, reading piped output, the
// parent of a process.
// (Starting one is spawn_windows.cpp; what every OS shares, process.cpp.)
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/handle_wait_windows.hpp"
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
  KIV_CO_CHECK(co_await windows::wait_for_handle(child.process));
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

namespace {

// One overlapped read of an output pipe, and where what it brings goes.
struct PipeRead {
  void** pipe = nullptr;
  std::string* sink = nullptr;
  windows::Handle done;  // signalled when the read completes
  OVERLAPPED overlapped{};
  std::unique_ptr<char[]> buffer;
  bool pending = false;
};

constexpr DWORD kReadChunk = 65536;

// What a read that has finished brought (`got` bytes, or the system's
// `error`): appended, or its pipe closed once the writer has gone. Errors
// other than those are returned.
Status settle(PipeRead& read, DWORD got, DWORD error) {
  if (error == ERROR_SUCCESS) {
    read.sink->append(read.buffer.get(), got);
    return {};
  }
  if (error == ERROR_OPERATION_ABORTED) return {};
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
    close(*read.pipe);
    return {};
  }
  return os_error(std::error_code(static_cast<int>(error), std::system_category()));
}

// The same for a read that was pending: waits until the system reports it.
Status finish(PipeRead& read) {
  DWORD got = 0;
  const bool ok = ::GetOverlappedResult(*read.pipe, &read.overlapped, &got, TRUE);
  return settle(read, got, ok ? ERROR_SUCCESS : ::GetLastError());
}

DWORD wait_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
}

}  // namespace

// A read is started on each open pipe; when none completes at once, the
// first to complete or the deadline ends the wait. A read still pending then
// is cancelled and awaited before its buffer goes, keeping what it had
// received by then.
Result<bool> read_output(ChildProcess& child, ChildOutput& output, std::chrono::steady_clock::time_point deadline) {
  std::array<PipeRead, 2> reads;
  std::size_t count = 0;
  for (auto [pipe, sink] : {std::pair{&child.out, &output.out}, std::pair{&child.err, &output.err}}) {
    if (!*pipe) continue;
    reads[count].pipe = pipe;
    reads[count++].sink = sink;
  }
  if (count == 0) return false;
  Status failed;
  bool arrived = false;
  for (std::size_t i = 0; i < count && failed; ++i) {
    PipeRead& read = reads[i];
    read.done = windows::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read.done) {
      failed = windows::last_error();
      break;
    }
    read.overlapped.hEvent = read.done.h;
    read.buffer = std::make_unique<char[]>(kReadChunk);
    DWORD got = 0;
    const DWORD error = ::ReadFile(*read.pipe, read.buffer.get(), kReadChunk, &got, &read.overlapped)
                            ? ERROR_SUCCESS
                            : ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      read.pending = true;
    } else {
      // Done at once: data, or an ended pipe, which is news too.
      failed = settle(read, got, error);
      arrived = true;
    }
  }
  std::array<HANDLE, 2> waiting{};
  DWORD waits = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (reads[i].pending) waiting[waits++] = reads[i].done.h;
  if (failed && !arrived && waits > 0) {
    const DWORD state = ::WaitForMultipleObjects(waits, waiting.data(), FALSE, wait_ms(deadline));
    if (state == WAIT_FAILED) failed = windows::last_error();
  }
  for (std::size_t i = 0; i < count; ++i) {
    PipeRead& read = reads[i];
    if (!read.pending) continue;
    // Not finished yet: cancelled, then awaited either way, since the system
    // writes into the buffer and the OVERLAPPED until it reports.
    if (::WaitForSingleObject(read.done.h, 0) != WAIT_OBJECT_0) ::CancelIoEx(*read.pipe, &read.overlapped);
    auto taken = finish(read);
    if (failed && !taken) failed = std::move(taken);
  }
  if (!failed) return std::move(failed).error();
  return child.out != nullptr || child.err != nullptr;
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
