// The command line on Windows: the wide command line reaches the program as
// UTF-8 arguments, and a proxy password is hidden in the command line other
// processes read (this process's own, as GetCommandLineW returns it). Each
// case runs this test binary again with the case's arguments.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "base/platform.hpp"
#include "base/text_windows.hpp"
#include "support/test_env.hpp"

namespace {

constexpr wchar_t kReportVariable[] = L"KIV_TEST_COMMAND_LINE_REPORT";
constexpr char kChildFilter[] = "--gtest_filter=CommandLineChild.Report";

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The part of a raw command line after the program name (quoted, as
// CreateProcess callers write it) and its first argument.
std::wstring after_filter(const std::wstring& line) {
  const std::wstring marker = kiv::windows::wide(kChildFilter);
  const std::size_t at = line.find(marker);
  if (at == std::wstring::npos) return line;
  std::size_t rest = at + marker.size();
  if (rest < line.size() && line[rest] == L' ') ++rest;
  return line.substr(rest);
}

struct Report {
  std::vector<std::string> arguments;  // after the filter
  std::string visible;                 // the raw command line after the filter, once hidden
};

// Runs this binary with `tail` after the child's filter and reads what it reports.
Report run_child(const std::wstring& tail) {
  const std::filesystem::path dir = kiv::test::make_temp_dir("kiv-cmdline");
  const std::filesystem::path out = dir / L"report.txt";
  std::wstring line = L"\"" + own_path() + L"\" " + kiv::windows::wide(kChildFilter) + L" " + tail;
  ::SetEnvironmentVariableW(kReportVariable, out.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(kReportVariable, nullptr);
  Report report;
  if (!started) {
    ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
    return report;
  }
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::ifstream in(out, std::ios::binary);
  std::string text;
  std::vector<std::string> lines;
  while (std::getline(in, text)) lines.push_back(text);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (lines.empty()) {
    ADD_FAILURE() << "the child wrote no report";
    return report;
  }
  report.visible = lines.back();
  lines.pop_back();
  report.arguments = std::move(lines);
  return report;
}

}  // namespace

// The child's side: its arguments as the program receives them, one a line,
// then its own command line once the proxy passwords are hidden.
TEST(CommandLineChild, Report) {
  const auto out = kiv::platform::env_path("KIV_TEST_COMMAND_LINE_REPORT");
  if (!out) GTEST_SKIP() << "run by the command-line tests only";
  const kiv::platform::Arguments args = kiv::platform::utf8_arguments(0, nullptr);
  std::ofstream file(*out, std::ios::binary);
  bool after = false;
  for (int i = 0; i < args.argc; ++i) {
    if (after) file << args.argv[i] << '\n';
    if (std::string_view(args.argv[i]) == kChildFilter) after = true;
  }
  kiv::cli::hide_proxy_passwords(args.argc, args.argv);
  file << kiv::windows::narrow(after_filter(::GetCommandLineW())) << '\n';
}

TEST(CommandLineWindowsTest, ArgumentsArriveAsUtf8AndPasswordsAreHidden) {
  struct Case {
    const wchar_t* tail;
    std::vector<std::string> arguments;
    const char* visible;
  };
  const std::vector<Case> cases = {
      // Letters from outside the ANSI code page, a pair of surrogates included.
      {L"w\u00f6rd \u65e5\u672c \U0001F600", {"w\u00f6rd", "\u65e5\u672c", "\U0001F600"},
       "w\u00f6rd \u65e5\u672c \U0001F600"},
      {L"--proxy http://user:s\u00ebcret@proxy:8080 next",
       {"--proxy", "http://user:s\u00ebcret@proxy:8080", "next"}, "--proxy http://user:***@proxy:8080 next"},
      // No scheme: host and port behind an implied http://; one letter, one star.
      {L"--proxy=user:p@proxy:3128", {"--proxy=user:p@proxy:3128"}, "--proxy=user:*@proxy:3128"},
      // Quoting: spaces inside quotes, "" as a quote inside quotes, \" as a quote.
      {L"\"--proxy=http://u:a b c@h:1\" x", {"--proxy=http://u:a b c@h:1", "x"}, "\"--proxy=http://u:***@h:1\" x"},
      {L"\"--proxy=http://u:x\"\"yz@h\"", {"--proxy=http://u:x\"yz@h"}, "\"--proxy=http://u:*\"**@h\""},
      {L"--proxy \"http://u:q\\\"rs@h\"", {"--proxy", "http://u:q\"rs@h"}, "--proxy \"http://u:*\\**@h\""},
      // Not a proxy option, or after "--": left as typed.
      {L"--relay wss://u:pw@relay -- --proxy http://u:pw@h", {"--relay", "wss://u:pw@relay", "--", "--proxy",
                                                              "http://u:pw@h"},
       "--relay wss://u:pw@relay -- --proxy http://u:pw@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kiv::windows::narrow(c.tail));
    const Report report = run_child(c.tail);
    EXPECT_EQ(report.arguments, c.arguments);
    EXPECT_EQ(report.visible, c.visible);
  }
}
