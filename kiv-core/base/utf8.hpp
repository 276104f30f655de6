#pragma once
// UTF-8 checks and lossy conversion (invalid sequences become U+FFFD).

#include <string>
#include <string_view>

namespace kiv::utf8 {

bool valid(std::string_view s);
std::string lossy(std::string_view s);
// Trims Unicode white space from both ends (input assumed valid UTF-8).
std::string_view trim(std::string_view s);
// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace kiv::utf8
