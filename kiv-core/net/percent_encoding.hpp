#pragma once
// Percent-encoding as web URLs use it: which bytes each part of a URL escapes,
// and the decoding that turns "%XX" back into a byte.

#include <string>
#include <string_view>

namespace kiv {

// The sets of characters a URL escapes, each a superset of the one before it
// (except special_query, which only adds to query). Every byte of a non-ASCII
// character is in all of them, so UTF-8 text can be encoded byte by byte.
enum class EncodeSet {
  c0_control,     // C0 controls and everything past '~': opaque paths and hosts
  fragment,       // + space " < > `
  query,          // + space " # < >  (no '`')
  special_query,  // query + '  (http, https, ws, wss, ftp, file)
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `text` to `out`, each byte of `set` as "%XX" (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// "%XX" with two hex digits becomes that byte; a '%' without them stays.
std::string percent_decode(std::string_view text);

}  // namespace kiv
