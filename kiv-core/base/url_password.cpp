#include "base/url_password.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kiv {

std::optional<TextSpan> url_password(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = text.substr(0, at).find("//");
  if (start != std::string_view::npos) {
    start += 2;
  } else {
    start = text.find(':');
    if (start == std::string_view::npos || start > at) return std::nullopt;
    ++start;
  }
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return TextSpan{colon + 1, at - colon - 1};
}

std::string without_url_password(std::string_view text) {
  const auto password = url_password(text);
  if (!password) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, password->offset), text.substr(password->offset + password->size));
}

void star_out_in_place(char* text, TextSpan span) {
  const std::size_t length = std::strlen(text);
  if (span.offset > length || span.size > length - span.offset) return;
  const std::size_t stars = std::min<std::size_t>(3, span.size);
  std::memset(text + span.offset, '*', stars);
  const std::size_t tail = length - span.offset - span.size;
  std::memmove(text + span.offset + stars, text + span.offset + span.size, tail);
  std::memset(text + span.offset + stars + tail, 0, span.size - stars);
}

}  // namespace kiv
