#include "pairing/wordlist.hpp"

#include <sodium.h>

#include <cstdlib>

#include "kiv/resource_wordlist_txt.hpp"
#include "base/utf8.hpp"
#include "crypto/secure_random.hpp"

namespace kiv::pairing {

std::vector<std::string_view> parse_word_list(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view word = line.substr(tab + 1);
    word = word.substr(0, word.find('\t'));
    word = utf8::trim(word);
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

const std::vector<std::string_view>& word_list() {
  // A function-local static: exactly one thread parses, the others wait.
  static const std::vector<std::string_view> words = parse_word_list(resource::wordlist_txt);
  return words;
}

std::string generate_code(std::string_view nameplate) {
  const auto& words = word_list();
  if (words.empty() || words.size() > UINT32_MAX) std::abort();  // the compiled list has 1,296 words
  ensure_secure_random();  // no code, never a weaker one
  std::string code(nameplate);
  for (int i = 0; i < 3; ++i) {
    // Rejection sampling inside: every index is equally likely.
    const auto index = randombytes_uniform(static_cast<std::uint32_t>(words.size()));
    code += '-';
    code += words[index];
  }
  return code;
}

}  // namespace kiv::pairing
