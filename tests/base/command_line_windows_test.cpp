// The command line on Windows: the wide command line reaches the program as
// UTF-8 arguments, and a proxy password is hidden in the command line other
// processes read (this process's own, as GetCommandLineW returns it). Each
// case runs this test binary again with the case's arguments.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "base/platform.hpp"
#include "base/text_windows.hpp"
#include "support/rerun_windows.hpp"

namespace {

constexpr char kChild[] = "CommandLineChild.Report";

// The part of a raw command line after the child's filter argument.
std::wstring after_filter(const std::wstring& line) {
  const std::wstring marker = kiv::windows::wide(kiv::test::only_test(kChild));
  const std::size_t at = line.find(marker);
  if (at == std::wstring::npos) return line;
  std::size_t rest = at + marker.size();
  if (rest < line.size() && line[rest] == L' ') ++rest;
  return line.substr(rest);
}

}  // namespace

// The child's side: its arguments after the filter as the program receives
// them, one a line, then its own command line once the proxy passwords are
// hidden.
TEST(CommandLineChild, Report) {
  const auto out = kiv::test::report_path();
  if (!out) GTEST_SKIP() << "run by the command-line tests only";
  const kiv::platform::Arguments args = kiv::platform::utf8_arguments(0, nullptr);
  std::ofstream file(*out, std::ios::binary);
  bool after = false;
  for (int i = 0; i < args.argc; ++i) {
    if (after) file << args.argv[i] << '\n';
    if (std::string_view(args.argv[i]) == kiv::test::only_test(kChild)) after = true;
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
      {L"--relay wss://u:pw@relay -- --proxy http://u:pw@h",
       {"--relay", "wss://u:pw@relay", "--", "--proxy", "http://u:pw@h"},
       "--relay wss://u:pw@relay -- --proxy http://u:pw@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kiv::windows::narrow(c.tail));
    std::vector<std::string> report = kiv::test::rerun_for_report(kChild, c.tail);
    if (report.empty()) continue;
    const std::string visible = report.back();
    report.pop_back();
    EXPECT_EQ(report, c.arguments);
    EXPECT_EQ(visible, c.visible);
  }
}
