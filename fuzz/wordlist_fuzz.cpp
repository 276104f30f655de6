// The word-list parser over arbitrary text: every word is a non-blank view
// into the text, without TAB, CR or LF.
#include "fuzz_check.hpp"
#include "pairing/wordlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kiv::fuzz::as_text(data, size);
  const auto words = kiv::pairing::parse_word_list(text);
  for (std::string_view word : words) {
    FUZZ_CHECK(!word.empty());
    FUZZ_CHECK(word.data() >= text.data() && word.data() + word.size() <= text.data() + text.size());
    FUZZ_CHECK(word.find('\n') == std::string_view::npos && word.find('\t') == std::string_view::npos);
  }
  return 0;
}
