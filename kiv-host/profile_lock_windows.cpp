// Windows: a running browser holds the profile's "lockfile" open and lets
// nobody delete it; the system's Restart Manager tells which process holds
// a file open, and so names the holder. When it names none (a holder of
// another session, or a system without it), the launch still notices the
// browser by its DevToolsActivePort, which cannot be deleted either.
#include <windows.h>
#include <restartmanager.h>

#include <array>
#include <vector>

#include "base/text_windows.hpp"
#include "profile_lock.hpp"

namespace kiv::host {

namespace {

// Whether a process holds `file` open without letting it be deleted. It is
// only opened (for delete access, not deleted).
bool held_open(const std::wstring& file) {
  windows::Handle probe(::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !probe && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The first process the Restart Manager finds with `file` open.
std::optional<Pid> holder_of(const std::wstring& file) {
  DWORD session = 0;
  std::array<WCHAR, CCH_RM_SESSION_KEY + 1> key{};
  if (::RmStartSession(&session, 0, key.data()) != ERROR_SUCCESS) return std::nullopt;
  struct End {
    DWORD session;
    ~End() { ::RmEndSession(session); }
  } end{session};
  LPCWSTR files[] = {file.c_str()};
  if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return std::nullopt;
  // A browser, and seldom a scanner looking at the file: a few at most, so
  // a list that keeps growing between two looks is given up on.
  std::vector<RM_PROCESS_INFO> found(4);
  for (int attempt = 0; attempt < 3; ++attempt) {
    UINT needed = 0, count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    const DWORD listed = ::RmGetList(session, &needed, &count, found.data(), &reasons);
    if (listed == ERROR_MORE_DATA && needed <= 256) {
      found.resize(needed);
      continue;
    }
    if (listed != ERROR_SUCCESS || count == 0) return std::nullopt;
    return static_cast<Pid>(found[0].Process.dwProcessId);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Pid> profile_lock_pid(const std::filesystem::path& profile) {
  const std::wstring lockfile = (profile / "lockfile").wstring();
  if (!held_open(lockfile)) return std::nullopt;
  return holder_of(lockfile);
}

}  // namespace kiv::host
