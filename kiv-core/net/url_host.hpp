#pragma once
// The host of a web URL: a domain in its ASCII form, an IPv4 address in any of
// the number forms browsers accept, a bracketed IPv6 address, or, for the
// schemes without a fixed meaning, an opaque host kept nearly as written.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kiv {

// Parses `input` (the text between the authority's '@' and its port) and
// returns the host as it is serialized: "relay.example", "127.0.0.1",
// "[2001:db8::1]". `opaque` is for the schemes other than http, https, ws,
// wss, ftp and file; it may be empty then, never otherwise.
Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace kiv
