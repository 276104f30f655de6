// Output on a Windows console: UTF-8 inside, wide characters on the console
// whatever its code page, a character split between two writes kept whole,
// std::cout going the same way, and colour only once the console is in
// virtual-terminal mode. A console of its own (without a window) is what
// a second run of this test binary gets.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_output.hpp"
#include "base/platform.hpp"
#include "base/text_windows.hpp"
#include "support/rerun_windows.hpp"

namespace {

constexpr char kChild[] = "ConsoleOutputChild.Report";

struct Case {
  std::vector<std::string> writes;
  bool through_cout = false;
  std::wstring_view shown;  // the cells from where the cursor was
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {{"w\xc3\xb6rd \xd0\x96\xce\xa9 \xe2\x82\xac"}, false, L"w\u00f6rd \u0416\u03a9 \u20ac"},
      // Split inside a two-byte and a three-byte character.
      {{"w\xc3", "\xb6rd"}, false, L"w\u00f6rd"},
      {{"\xe2", "\x82", "\xac!"}, false, L"\u20ac!"},
      {{"n\xc3", "\xa4he"}, true, L"n\u00e4he"},
  };
  return table;
}

}  // namespace

// The child's side, on its own console: the cells each case shows, one case
// a line, then whether standard error shows colour and its console is in
// virtual-terminal mode.
TEST(ConsoleOutputChild, Report) {
  const auto out = kiv::test::report_path();
  if (!out) GTEST_SKIP() << "run by the console tests only";
  kiv::platform::prepare_console();
  const bool colour = kiv::platform::stderr_shows_colour();
  DWORD mode = 0;
  const bool terminal_mode = ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) &&
                             (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::ofstream file(*out, std::ios::binary);
  for (const Case& c : cases()) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(console, &info);
    for (const std::string& piece : c.writes) {
      if (c.through_cout) std::cout << piece;
      else kiv::platform::write_standard(kiv::platform::StdStream::out, piece);
    }
    std::wstring cells(c.shown.size(), L'\0');
    DWORD n = 0;
    ::ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(cells.size()), info.dwCursorPosition, &n);
    cells.resize(n);
    file << kiv::windows::narrow(cells) << '\n';
    kiv::platform::write_standard(kiv::platform::StdStream::out, "\n");
  }
  file << (colour ? "colour" : "no colour") << (terminal_mode ? " in terminal mode" : "") << '\n';
}

TEST(ConsoleOutputWindowsTest, ConsoleGetsWholeCharacters) {
  const std::vector<std::string> report = kiv::test::rerun_for_report(kChild, L"", CREATE_NO_WINDOW);
  ASSERT_EQ(report.size(), cases().size() + 1);
  for (std::size_t i = 0; i < cases().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report[i], kiv::windows::narrow(cases()[i].shown));
  }
  EXPECT_EQ(report.back(), "colour in terminal mode");
}
