#include "kiv-client/pairing_code.hpp"

#include <algorithm>
#include <cctype>

namespace kiv::client {

Result<std::string> normalise_code(const std::vector<std::string>& typed) {
  std::vector<std::string> parts;
  for (const std::string& arg : typed) {
    std::string piece;
    for (char c : arg) {
      if (c == '-' || std::isspace(static_cast<unsigned char>(c))) {
        if (!piece.empty()) parts.push_back(std::move(piece));
        piece.clear();
      } else {
        // The host shows lower case; a word typed with capitals is the same word.
        piece += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool numbered = !parts.empty() && std::all_of(parts[0].begin(), parts[0].end(), is_digit);
  if (parts.size() < 2 || !numbered)
    return make_error("invalid pairing code: type the whole code the host shows, its number and words, like {}",
                      kExampleCode);
  std::string code = parts[0];
  for (std::size_t k = 1; k < parts.size(); ++k) code += "-" + parts[k];
  return code;
}

std::string_view nameplate_of(std::string_view code) { return code.substr(0, code.find('-')); }

}  // namespace kiv::client
