#pragma once
// The word list compiled into the program and the pairing codes made from it.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::pairing {

// Lines are "dice key<TAB>word"; a CR before the LF is dropped, lines without a
// TAB or with a blank word are skipped, and only the field after the first TAB
// counts. The words are views into `text`.
std::vector<std::string_view> parse_word_list(std::string_view text);

// The compiled list (1,296 words), parsed once on first use; thread-safe.
const std::vector<std::string_view>& word_list();

// "{nameplate}-{word}-{word}-{word}", words drawn uniformly with replacement
// from the system's secure random source.
std::string generate_code(std::string_view nameplate);

}  // namespace kiv::pairing
