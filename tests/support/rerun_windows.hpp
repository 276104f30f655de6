#pragma once
// Windows tests that need a fresh process (its own command line, its own
// console) run this test binary again for one test, which writes what it
// saw to a report file, one finding a line.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "base/text_windows.hpp"
#include "support/test_env.hpp"

namespace kiv::test {

inline constexpr char kReportVariable[] = "KIV_TEST_REPORT";

// The filter argument that runs only `test` (its full name).
inline std::string only_test(const std::string& test) { return "--gtest_filter=" + test; }

// In the child: where to write the report; nullopt in an ordinary run (the
// child test then skips).
inline std::optional<std::filesystem::path> report_path() { return platform::env_path(kReportVariable); }

// Runs test `test` of this binary in a new process with `tail` after its
// filter on the command line and creation flags `flags`, waits for it to
// end, and returns the report's lines.
inline std::vector<std::string> rerun_for_report(const std::string& test, std::wstring_view tail,
                                                 DWORD flags = 0) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::filesystem::path dir = make_temp_dir("kiv-rerun");
  const std::filesystem::path out = dir / L"report.txt";
  std::wstring line;
  line.push_back(L'"');
  line.append(self);
  line.append(L"\" ");
  line.append(windows::wide(only_test(test)));
  if (!tail.empty()) {
    line.push_back(L' ');
    line.append(tail);
  }
  set_env(kReportVariable, windows::narrow(out.native()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  const DWORD error = ::GetLastError();
  unset_env(kReportVariable);
  std::vector<std::string> lines;
  if (!started) {
    ADD_FAILURE() << "CreateProcessW: " << error;
    return lines;
  }
  if (::WaitForSingleObject(pi.hProcess, 60'000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the child did not end";
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 60'000);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  {
    std::ifstream in(out, std::ios::binary);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (lines.empty()) ADD_FAILURE() << "the child wrote no report";
  return lines;
}

}  // namespace kiv::test
