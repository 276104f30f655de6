#pragma once
// Web URLs, read the way browsers read what users type: the URL record,
// the parser that builds it from text and the serializer that prints it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kiv {

// A parsed URL. Every part is held as it is serialized, escapes included.
struct Url {
  std::string scheme;    // lower-case, without ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // "relay.example", "127.0.0.1", "[::1]"; empty only for file and the
  // schemes without a fixed meaning; absent when there is no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  // "/a/b" (resolved: no "." or ".." segments), or the opaque rest of a URL
  // such as "mailto:x" (then `opaque_path`).
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
};

// An absolute URL from text. White space and controls at both ends and tabs
// and line breaks anywhere are dropped first; ill-formed UTF-8 reads as
// U+FFFD. An error says what is wrong with the text.
Result<Url> parse_url(std::string_view input);

// The URL's text; parsing it again gives the same URL.
std::string href(const Url& url);

// The path and query, what an HTTP request line names: "/v1/ch/R?role=host".
std::string request_target(const Url& url);

// http, https, ws, wss, ftp and file: the schemes whose URLs have a host and
// a hierarchical path.
bool is_special_scheme(std::string_view scheme);

// The port a special scheme implies (http/ws 80, https/wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kiv
