#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kiv::utf8 {
namespace {

// Takes a decoded code point, so 0x85 and 0xA0 mean U+0085 and U+00A0, not raw bytes, which could
// be the tail of another character.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Step step(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, lead};
  // The lead byte fixes the length and the range of the second byte, which
  // excludes overlong forms, surrogates and values past U+10FFFF.
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Text cut off inside a sequence: the k bytes that are there form the ill-formed piece.
    if (at + k >= s.size()) return {k, false, 0};
    const unsigned char b = byte(k);
    // The offending byte stays out of the piece, so decoding resumes at it: E2 41 gives a bad
    // piece of length 1, then 'A'.
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {k, false, 0};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {length, true, value};
}

namespace {

// Where `s` stops being valid UTF-8: s.size() when it is valid throughout,
// and whether what is left from there is the start of a sequence cut off by
// the end of `s`, not an ill-formed one.
struct ValidPrefix {
  std::size_t length;
  bool cut_off;
};

ValidPrefix valid_prefix(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, most of protocol text (and all of base64), are checked
    // 32 bytes at a time, then eight.
    std::uint64_t words[4];
    while (i + sizeof words <= s.size()) {
      std::memcpy(words, s.data() + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
      i += sizeof words;
    }
    std::uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & kHighBits) break;
      i += sizeof word;
    }
    if (i == s.size()) break;
    const Step next = step(s, i);
    if (!next.valid) {
      // A valid lead byte whose sequence runs past the end was cut off; any
      // other failure is a wrong byte inside `s`.
      const auto lead = static_cast<unsigned char>(s[i]);
      return {i, i + next.length == s.size() && lead >= 0xC2 && lead <= 0xF4};
    }
    i += next.length;
  }
  return {s.size(), false};
}

}  // namespace

bool valid(std::string_view s) { return valid_prefix(s).length == s.size(); }

bool PieceChecker::add(std::string_view piece) {
  if (piece.empty()) return true;  // an empty last frame: nothing to finish a sequence with
  if (open_size_ > 0) {
    // Finish the open sequence with the first bytes of this piece.
    char joined[4];
    std::memcpy(joined, open_, open_size_);
    const std::size_t taken = std::min(piece.size(), sizeof joined - open_size_);
    std::memcpy(joined + open_size_, piece.data(), taken);
    const std::string_view both(joined, open_size_ + taken);
    const Step first = step(both, 0);
    if (!first.valid) {
      const ValidPrefix p = valid_prefix(both);
      if (!p.cut_off) return false;
      // Still open: the piece was too short to finish it.
      std::memcpy(open_, joined, both.size());
      open_size_ = both.size();
      return true;
    }
    piece.remove_prefix(first.length - open_size_);
    open_size_ = 0;
  }
  const ValidPrefix p = valid_prefix(piece);
  if (p.length == piece.size()) return true;
  if (!p.cut_off) return false;
  open_size_ = piece.size() - p.length;
  std::memcpy(open_, piece.data() + p.length, open_size_);
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step next = step(s, i);
    if (next.valid) out.append(s.substr(i, next.length));
    else out += "\xEF\xBF\xBD";
    i += next.length;
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++i) {
    // Stops at the start of character n+1, so the continuation bytes of character n are kept: for
    // C3 A9 61 and n = 1 the cut falls at 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return s.substr(0, i);
}

std::string_view first_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string_view trim(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    const Step next = step(s, i);
    if (!next.valid || !is_space(next.code_point)) break;
    i += next.length;
  }
  s.remove_prefix(i);
  // Trailing: walk back to each sequence start.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Step last = step(s, start);
    // The length test catches stray continuation bytes: in 20 80 the walk back lands on the space,
    // whose length 1 doesn't reach the end, so nothing is trimmed.
    if (!last.valid || start + last.length != s.size() || !is_space(last.code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace {
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Step next = step(text, i);
    if (next.valid && is_control(next.code_point)) return true;
    i += next.length;
  }
  return false;
}

std::string printable(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Step next = step(text, i);
    if (!next.valid) {
      // Byte by byte, so that what was sent can be read back exactly.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      // One byte, not next.length: the rest of the piece is decoded again and escaped in turn, so
      // E2 82 becomes \x{e2}\x{82}.
      ++i;
      continue;
    }
    const char32_t c = next.code_point;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == 0) out += "\\0";
    else if (is_control(c)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    else if (quoted && (c == '"' || c == '\\')) (out += '\\') += static_cast<char>(c);
    else out.append(text.substr(i, next.length));
    i += next.length;
  }
  return out;
}

}  // namespace kiv::utf8
