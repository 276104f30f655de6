#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

const std::string kFffd = "\xef\xbf\xbd";

// `before` ASCII letters, `middle`, then `after` more.
std::string run(std::size_t before, const std::string& middle, std::size_t after = 0) {
  std::string out(before, 'a');
  out.append(middle);
  out.append(after, 'b');
  return out;
}

// One U+FFFD for each ill-formed piece, the piece being the longest start of
// a well-formed sequence; well-formed text around it is kept.
TEST(Utf8Test, LossyReplacesEachIllFormedPieceOnce) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain é…\xf0\x9f\x98\x80", "plain é…\xf0\x9f\x98\x80"},
      {"\x80\x80", kFffd + kFffd},                        // two stray continuation bytes
      {"a\xe2\x82", "a" + kFffd},                         // truncated three-byte sequence
      {"\xe2\x82" "b", kFffd + "b"},                      // ... followed by ASCII
      {"\xe2\x82\xe2\x82\xac", kFffd + "\xe2\x82\xac"},   // ... followed by a whole one
      {"\xf0\x80\x80", kFffd + kFffd + kFffd},            // overlong: F0 needs 90..BF next
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},            // surrogate
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\xc0\xaf", kFffd + kFffd},                        // overlong two-byte form
      {"\xf8\x88\x80\x80\x80", kFffd + kFffd + kFffd + kFffd + kFffd},
      {"\xf0\x9f\x98", kFffd},                            // truncated four-byte sequence
      {"\xff", kFffd},
      // Ill-formed bytes after, inside and at the end of long ASCII runs.
      {"0123456789abcdef\x80", "0123456789abcdef" + kFffd},
      {"01234567\xe2\x82" "89abcdefgh", "01234567" + kFffd + "89abcdefgh"},
      {"0123456\xc3\xa9" "89abcdefghijk\xc3", "0123456\xc3\xa9" "89abcdefghijk" + kFffd},
      {"0123456789abcdefghij\xe2\x82\xac", "0123456789abcdefghij\xe2\x82\xac"},
      // ... and around the 32-byte blocks ASCII is checked in.
      {run(40, "\x80"), run(40, kFffd)},
      {run(31, "\x80", 40), run(31, kFffd, 40)},
      {run(30, "\xe2\x82\xac", 40), run(30, "\xe2\x82\xac", 40)},
      {run(64, "\xe2\x82"), run(64, kFffd)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, PrintableEscapesControlsAndKeepsText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Büro-PC 工作站 🙂", "Büro-PC 工作站 🙂"},
      {"a\"b\\c", "a\"b\\c"},
      {std::string("\n\r\t\0", 4), "\\n\\r\\t\\0"},
      {"\x1b[2Jgone\x07", "\\u{1b}[2Jgone\\u{7}"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x80\xc2\x9b" "31m\xc2\x9f", "\\u{80}\\u{9b}31m\\u{9f}"},  // C1 controls
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},                     // just past them
      {"x\x9b" "31m\xff", "x\\x{9b}31m\\x{ff}"},                    // not UTF-8: bytes
      {"\xe2\x82", "\\x{e2}\\x{82}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::printable(c.in), c.out) << ::testing::PrintToString(c.in);
    // Already escaped text passes unchanged: escaping happens once, wherever.
    EXPECT_EQ(utf8::printable(utf8::printable(c.in)), c.out) << ::testing::PrintToString(c.in);
    // A control is whatever gets escaped other than bytes that are not UTF-8.
    EXPECT_EQ(utf8::has_control(c.in), c.out.find("\\x{") == std::string::npos && c.out != c.in)
        << ::testing::PrintToString(c.in);
  }
  EXPECT_TRUE(utf8::has_control("x\xff\t"));
  EXPECT_EQ(utf8::printable("say \"hi\\\"\x1b", true), "say \\\"hi\\\\\\\"\\u{1b}");
}

// Text that arrives in pieces is judged as the whole would be, wherever it is
// cut: in two at every position (so every sequence is split at every byte)
// and one byte at a time with empty pieces between. add() refuses as soon
// as no continuation could make the text valid, not later, and complete()
// then says whether it is valid as it stands.
TEST(Utf8Test, PieceCheckerAgreesWithTheWholeTextWhereverItIsCut) {
  const std::string texts[] = {
      "",
      "plain ascii",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xf4\x8f\xbf\xbf \xee\x80\x80",
      run(40, "\xe4\xb8\xad\xe6\x96\x87", 40),
      "\xe2\x82",               // cut off at the end
      "\xf0\x9f\x99",           // ... with three bytes open
      "a\xc3",                  // ... with one
      "\xe2\x82" "b",           // a sequence broken by ASCII
      "\xe2\x28\xa1",           // ... by a byte that cannot continue it
      "\xe2\xe2\x82\xac",       // ... by the start of another
      "\x80",                   // a stray continuation byte
      "\xc0\xaf",               // overlong
      "\xc1",                   // a byte only overlong forms start with
      "\xe0\x80\xaf",           // overlong, caught at the second byte
      "\xed\xa0\x80",           // a surrogate
      "\xf4\x90\x80\x80",       // past U+10FFFF
      "\xf5\x80\x80\x80",       // a byte that never starts a sequence
      "\xf0\x9f\x99\x82\x82",   // one continuation byte too many
      "\xc3\xa9\xff",
      run(33, "\xf0\x9f\x99", 0),
      run(31, "\xed\x9f\xbf", 33),  // the last character before the surrogates
  };
  // Whether some ending of at most three bytes makes `text` valid; the bytes
  // tried include each range a second byte may be restricted to.
  auto can_become_valid = [](std::string_view text) {
    static const char endings[] = {'\x80', '\x8f', '\x90', '\x9f', '\xa0', '\xbf'};
    std::string s(text);
    if (utf8::valid(s)) return true;
    for (const char a : endings) {
      if (utf8::valid(s + a)) return true;
      for (const char b : endings) {
        if (utf8::valid(s + a + b)) return true;
        for (const char c : endings)
          if (utf8::valid(s + a + b + c)) return true;
      }
    }
    return false;
  };
  auto check = [&](const std::string& text, const std::vector<std::string_view>& pieces, const std::string& how) {
    SCOPED_TRACE(::testing::PrintToString(text) + " " + how);
    utf8::PieceChecker checker;
    std::size_t so_far = 0;
    for (auto piece : pieces) {
      so_far += piece.size();
      const bool ok = checker.add(piece);
      ASSERT_EQ(ok, can_become_valid(std::string_view(text).substr(0, so_far))) << "after " << so_far << " bytes";
      if (!ok) return;
    }
    EXPECT_EQ(checker.complete(), utf8::valid(text));
  };
  for (const auto& text : texts) {
    const std::string_view all = text;
    check(text, {all}, "whole");
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      check(text, {all.substr(0, cut), all.substr(cut)}, "cut at " + std::to_string(cut));
    // Empty pieces between, with no address at all (as an empty frame's payload may come).
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes.push_back(all.substr(i, 1));
      bytes.push_back(std::string_view());
    }
    check(text, bytes, "byte by byte");
  }
}

}  // namespace
}  // namespace kiv
