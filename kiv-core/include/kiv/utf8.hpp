#pragma once
// UTF-8 checks and lossy conversion (invalid sequences become U+FFFD).

#include <string>
#include <string_view>

namespace kiv::utf8 {

bool valid(std::string_view s);
std::string lossy(std::string_view s);
// Trims Unicode white space from both ends (input assumed valid UTF-8).
std::string_view trim(std::string_view s);

}  // namespace kiv::utf8
