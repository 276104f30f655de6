#pragma once
// UTF-8: checks, decoding step by step, lossy conversion (each ill-formed
// piece becomes one U+FFFD) and escaping for display.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// One decoding step at byte `at` (which must be inside `s`): a well-formed
// sequence with its code point, or the ill-formed piece that starts there.
// That piece is the longest start of a well-formed sequence found at `at`
// (at least one byte), which is the unit decoders replace by one U+FFFD:
// "\xE2\x82" is one piece, "\x80\x80" two, "\xF0\x80" two.
struct Step {
  std::size_t length;
  bool valid;
  char32_t code_point;  // meaningful only when valid
};
Step step(std::string_view s, std::size_t at);

bool valid(std::string_view s);

// Checks text that arrives in pieces (a WebSocket text message in frames),
// where a sequence may be split between two pieces.
class PieceChecker {
 public:
  // False once the text so far cannot be valid, whatever follows.
  bool add(std::string_view piece);
  // Whether the text ends here well: no sequence left open.
  bool complete() const { return open_size_ == 0; }

 private:
  char open_[4] = {};  // the start of a sequence the last piece ended in
  std::size_t open_size_ = 0;
};
std::string lossy(std::string_view s);
// Trims Unicode white space from both ends (input assumed valid UTF-8).
std::string_view trim(std::string_view s);
// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// At most `n` bytes of the start of valid UTF-8 text, cut before a
// character rather than inside one.
std::string_view first_bytes(std::string_view s, std::size_t n);

// Whether the text holds a C0 control (tab and line breaks included), DEL or
// a C1 control; bytes that are not UTF-8 do not count.
bool has_control(std::string_view text);

// Text from elsewhere (a peer's name, a relay's close reason) made safe for a
// terminal or a log line: C0 controls, DEL and C1 controls become escapes
// (\n, \r, \t, \0, otherwise \u{1b}), bytes that are not UTF-8 become \x{ff};
// all other text, any script, stays as it is. Backslashes are kept, so escaping
// twice changes nothing. With `quoted`, '"' and '\' are escaped too, for text
// shown between double quotes.
std::string printable(std::string_view text, bool quoted = false);

// A path from UTF-8 text (a command-line value, an environment variable).
// On Linux its bytes as they are; on Windows the wide path they spell.
// (path::string() gives UTF-8 back on both.)
inline std::filesystem::path to_path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace kiv::utf8
