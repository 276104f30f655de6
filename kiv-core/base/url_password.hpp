#pragma once
// Where the password sits in the text of a URL, found by characters alone so
// that it works on text that does not parse: the user information runs from
// the start of the authority (after the first "//", else after the scheme's
// colon) to the last '@', and the password from its first ':'. A '/', '#' or
// '@' typed into a password thus never lets part of it through; at worst a
// little more than the password counts as the password.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The password's bytes in `text` (possibly empty, as in "user:@host"), or
// nullopt when the text carries no password.
std::optional<TextSpan> url_password(std::string_view text);

// `text` with the password, if any, replaced by "***" (for messages).
std::string without_url_password(std::string_view text);

// Replaces the bytes `span` of the NUL-terminated `text` with "***" (fewer
// stars for fewer bytes) in place, the rest moved up and the bytes it
// leaves zeroed, so that the secret's length does not show either. A span
// past the end changes nothing.
void star_out_in_place(char* text, TextSpan span);

}  // namespace kiv
