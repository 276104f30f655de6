// The URL parser of web browsers (the basic URL parser of the WHATWG URL
// Standard), for absolute URLs: no base URL to resolve against, no state
// override. The text is walked once, one state per part of the URL, with the
// browsers' leniency: any run of '/' and '\' after a special scheme, several
// '@' in the user information (all but the last escaped), "." and ".."
// segments resolved (also when written "%2e"), '\' as a path separator after
// a special scheme, and characters outside a part's set percent-encoded
// rather than refused. A stray '%' stays as it is.
//
// Bytes are walked, not code points: every byte of a non-ASCII character
// falls in every percent-encode set and none of them is a delimiter, so the
// result is the same.

#include "net/url_parser.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "net/percent_encoding.hpp"
#include "net/url_host.hpp"

namespace kiv {
namespace {

constexpr int kEof = -1;

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// "C:" or "C|" (file URLs keep it as the first segment, written "C:").
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

void append_encoded(std::string& out, int c, EncodeSet set) {
  const char b = static_cast<char>(c);
  append_percent_encoded(out, std::string_view(&b, 1), set);
}

bool starts_with_c0_or_space(std::string_view s) { return !s.empty() && static_cast<unsigned char>(s.front()) <= 0x20; }
bool ends_with_c0_or_space(std::string_view s) { return !s.empty() && static_cast<unsigned char>(s.back()) <= 0x20; }

// The input as the state machine reads it: valid UTF-8, without the C0
// controls and spaces around it, without tabs and line breaks inside.
std::string prepared(std::string_view raw) {
  const std::string text = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
  std::string_view trimmed = text;
  while (starts_with_c0_or_space(trimmed)) trimmed.remove_prefix(1);
  while (ends_with_c0_or_space(trimmed)) trimmed.remove_suffix(1);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

struct Parser {
  std::string input;
  Url url;
  std::vector<std::string> segments;
  bool special = false;

  // Drops the last segment, except a file URL's drive letter.
  void shorten_path() {
    if (url.scheme == "file" && segments.size() == 1 && normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }

  bool remaining_starts_with(std::ptrdiff_t p, std::string_view s) const {
    return std::string_view(input).substr(static_cast<std::size_t>(p) + 1).starts_with(s);
  }

  Result<Url> run();
};

Result<Url> Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::query;
    } else {
      url.fragment = "";
      state = State::fragment;
    }
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    // The characters that end an authority, a host or a port.
    const bool authority_end = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (!ascii_alpha(c)) return make_error("missing scheme");
        buffer.push_back(ascii_lower(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
          break;
        }
        if (c != ':') return make_error("missing scheme");
        url.scheme = std::move(buffer);
        buffer.clear();
        special = is_special_scheme(url.scheme);
        if (url.scheme == "file") {
          state = State::file;
        } else if (special) {
          state = State::special_authority_slashes;
        } else if (remaining_starts_with(p, "/")) {
          state = State::path_or_authority;
          ++p;
        } else {
          url.opaque_path = true;
          state = State::opaque_path;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(p, "/")) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Only the last '@' ends the user information; earlier ones are part of it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (authority_end) {
          if (at_sign_seen && buffer.empty()) return make_error("missing host after user information");
          // Read the same characters again as host and port.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return make_error("missing host");
          KIV_TRY(url.host, parse_host(buffer, !special));
          buffer.clear();
          state = State::port;
        } else if (authority_end) {
          --p;
          if (special && buffer.empty()) return make_error("missing host");
          KIV_TRY(url.host, parse_host(buffer, !special));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (authority_end) {
          if (!buffer.empty()) {
            const std::size_t digits = buffer.find_first_not_of('0');
            const std::string_view value =
                digits == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(digits);
            unsigned port = 0;
            if (value.size() > 5) return make_error("port out of range");
            for (char d : value) port = port * 10 + static_cast<unsigned>(d - '0');
            if (port > 65535) return make_error("port out of range");
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return make_error("invalid port");
        }
        break;

      case State::file:
        url.host = "";
        [[fallthrough]];
      case State::file_slash:
        // "file:/" and "file://" lead to the host; without a slash the path starts.
        if (c == '/' || c == '\\') {
          state = state == State::file ? State::file_slash : State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // "file://C:/x" names a drive, not a host: the buffer becomes the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            KIV_TRY(std::string host, parse_host(buffer, false));
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool separator = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            shorten_path();
            if (!separator) segments.emplace_back();
          } else if (single_dot(buffer)) {
            if (!separator) segments.emplace_back();
          } else {
            if (url.scheme == "file" && segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            segments.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?' || c == '#') start_query_or_fragment(c);
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?' || c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(url.path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          start_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    if (p >= n) break;
  }

  if (!url.opaque_path) {
    for (const std::string& segment : segments) url.path += "/" + segment;
  }
  return std::move(url);
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  Parser parser{prepared(input), {}, {}, false};
  return parser.run();
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    // Without "/." in front, the empty first segment would read back as an authority.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string request_target(const Url& url) { return url.query ? url.path + "?" + *url.query : url.path; }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace kiv
