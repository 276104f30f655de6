/*
 * Checks the word list compiled into the program, the parser that reads it, and the pairing codes
 * built from it. A code is a nameplate followed by three list words, all joined by hyphens. The
 * code test checks against word_list() itself, so it relies on the list being right, which the
 * first test pins.
 */
#include <gtest/gtest.h>

#include <set>

#include "kiv/resource_wordlist_txt.hpp"
#include "pairing/wordlist.hpp"

using namespace kiv::pairing;

TEST(WordList, CompiledList) {
  const auto& words = word_list();
  ASSERT_EQ(words.size(), 1296u);
  EXPECT_EQ(words.front(), "acid");
  EXPECT_EQ(words[1], "acorn");
  EXPECT_EQ(words.back(), "zoom");
  const auto& text = kiv::resource::wordlist_txt;
  EXPECT_EQ(text.size(), 13660u);
  // "6666\t" is five characters long, so +5 lands on the word of that line, and 4 is the length of
  // "zoom".
  EXPECT_EQ(words.back(), text.substr(text.find("6666\t") + 5, 4));
  EXPECT_EQ(std::set(words.begin(), words.end()).size(), words.size());
  EXPECT_NE(std::find(words.begin(), words.end(), "yo-yo"), words.end());
  for (auto w : words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 5u);
    // Views into the compiled text, not copies.
    EXPECT_TRUE(w.data() >= text.data() && w.data() + w.size() <= text.data() + text.size());
  }
}

TEST(WordList, ParserRules) {
  struct Case {
    const char* text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"1111\tacid\r\n1112\tacorn\n", {"acid", "acorn"}},
      {"no tab here\n1111\tacid", {"acid"}},
      {"1111\t \t\n1112\t\n", {}},
      {"1111\tleft\tmiddle\tright\n", {"left"}},
      {"1111\t  padded \u3000\n", {"padded"}},
      {"", {}},
  };
  // Only the field after the first tab counts, trimmed of white space including U+3000. Lines
  // without a tab or with a blank word are skipped, and the last line needs no newline.
  for (const auto& c : cases) EXPECT_EQ(parse_word_list(c.text), c.words) << c.text;
}

namespace {

// Whether `rest` is exactly `count` list words joined by hyphens; words may
// themselves contain a hyphen ("yo-yo"), so every split is tried.
bool is_words(std::string_view rest, int count) {
  const auto& words = word_list();
  if (count == 0) return rest.empty();
  for (auto w : words) {
    if (!rest.starts_with(w)) continue;
    auto after = rest.substr(w.size());
    // "yo-yo-acid-zoom" with count 3 takes "yo-yo", then "acid" with 2, then "zoom" with 1, which
    // must leave nothing over. A failed split moves on to the next word.
    if (count == 1 ? after.empty() : (after.starts_with('-') && is_words(after.substr(1), count - 1))) return true;
  }
  return false;
}

}  // namespace

TEST(WordList, GeneratedCodes) {
  for (std::string_view nameplate : {"7", "", "a-b", "123456"}) {
    const auto code = generate_code(nameplate);
    ASSERT_TRUE(code.starts_with(std::string(nameplate) + "-")) << code;
    EXPECT_TRUE(is_words(std::string_view(code).substr(nameplate.size() + 1), 3)) << code;
  }
  // Draws are random: many codes are not all the same.
  std::set<std::string> codes;
  // With 1296 words there are about 2.2 billion triples, so twenty equal codes would mean the draw
  // is stuck.
  for (int i = 0; i < 20; ++i) codes.insert(generate_code("1"));
  EXPECT_GT(codes.size(), 1u);
}
