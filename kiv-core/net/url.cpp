// Relay and proxy URLs.
//
// Boost.URL parses RFC 3986 references; the user types URLs the way a browser
// reads them, so the parse below adds the WHATWG rules that change results for
// the URLs this program meets:
//   - Unicode white space trimmed at both ends, ASCII tab and newline removed
//     everywhere;
//   - scheme and host name lower-cased, international host names turned into
//     their ASCII form (UTS #46, non-transitional, NFC input);
//   - IPv6 hosts in canonical bracketed form;
//   - the scheme's default port dropped, an empty port ignored, ports above
//     65535 refused;
//   - an empty path read as "/" for the special schemes;
//   - after a special scheme other than file, any run of '/' and '\' (none
//     included) read as "//": "https:relay.example" names the host
//     relay.example;
//   - non-ASCII text and stray '%' signs percent-encoded rather than refused.
// WHATWG corners that are NOT covered (such input is refused by the RFC 3986
// parser or kept as written): backslashes as separators after the authority,
// IPv4 addresses in short, octal or hex forms ("127.1", "0x7f.0.0.1"),
// forbidden code points in host names beyond what the IDNA conversion
// rejects, IPv4-mapped IPv6 addresses serialized with a dotted tail, dot
// segments in paths, a stray '%' serialized as "%25" instead of kept, and
// ASCII characters that RFC 3986 refuses outright (a space or '"' in a path is
// an error here, not percent-encoded).

#include "net/url.hpp"

#include <idn2.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "base/platform.hpp"
#include "base/url_password.hpp"
#include "base/utf8.hpp"

namespace kiv {
namespace {

namespace urls = boost::urls;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_special(std::string_view scheme) { return is_special_scheme(scheme); }

// Host name → lower-case ASCII; non-ASCII names go through IDNA.
Result<std::string> ascii_host(std::string_view decoded) {
  bool ascii = std::all_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) return ascii_lower(decoded);
  if (!utf8::valid(decoded)) return make_error("host name is not valid UTF-8");
  std::string input(decoded);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return make_error("invalid international host name: {}", idn2_strerror(rc));
  std::string result = ascii_lower(out);
  idn2_free(out);
  return result;
}

// A special scheme (not file) takes whatever run of slashes and backslashes
// follows its colon, none at all included, as the "//" before the authority.
std::string authority_slashes(std::string text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(text[0]))) return text;
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_chars || !is_special(scheme) || scheme == "file") return text;
  std::size_t rest = colon + 1;
  while (rest < text.size() && (text[rest] == '/' || text[rest] == '\\')) ++rest;
  return text.substr(0, colon + 1) + "//" + text.substr(rest);
}

// The WHATWG-flavoured parse described at the top of the file. Errors carry
// the parser's description only; callers put their own text on top.
Result<urls::url> parse_absolute(std::string_view input) {
  std::string cleaned;
  cleaned.reserve(input.size());
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Non-ASCII text is percent-encoded (host names are decoded again for IDNA).
      cleaned += fmt::format("%{:02X}", byte);
    } else if (c == '%' && !(i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2]))) {
      cleaned += "%25";  // a stray '%' stands for itself
    } else {
      cleaned.push_back(c);
    }
  }

  cleaned = authority_slashes(std::move(cleaned));
  auto parsed = urls::parse_uri(cleaned);
  if (!parsed) return make_error(parsed.error().message());
  const urls::url_view& v = *parsed;
  if (v.has_authority()) {
    // This parser takes a leading dotted quad as the whole authority and
    // silently drops the rest ("1.2.3.4.example:80" becomes 1.2.3.4), so
    // such a URL would dial a different host and pass loopback checks.
    std::string_view buffer = v.buffer();
    std::string_view after = buffer.substr(buffer.find("//") + 2 + v.encoded_authority().size());
    if (!after.empty() && after.front() != '/' && after.front() != '?' && after.front() != '#') {
      return make_error("unsupported host name");
    }
  }

  // Reassembled from normalised parts and parsed again (editing a url in
  // place can insert "/." path guards).
  const std::string scheme = ascii_lower(v.scheme());
  std::string text = scheme + ":";
  if (v.has_authority()) {
    text += "//";
    if (v.has_userinfo()) text += std::string(v.encoded_userinfo()) + "@";
    switch (v.host_type()) {
      case urls::host_type::name: {
        KIV_TRY(std::string host, ascii_host(v.host_name()));
        text += host;
        break;
      }
      case urls::host_type::ipv6:
        // Printed from the parsed address: the canonical text form.
        text += "[" + v.host_ipv6_address().to_string() + "]";
        break;
      case urls::host_type::ipvfuture:
        return make_error("unsupported IP address form");
      default:
        text += std::string(v.encoded_host());
        break;
    }
    if (v.has_port() && !v.port().empty()) {
      unsigned long value = 0;
      for (char c : v.port()) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return make_error("port out of range");
      }
      auto def = default_port(scheme);
      if (!def || value != *def) text += fmt::format(":{}", value);  // leading zeros dropped
    }
    std::string_view path = v.encoded_path();
    text += (path.empty() && is_special(scheme)) ? std::string_view("/") : path;
  } else {
    text += std::string(v.encoded_path());
  }
  if (v.has_query()) text += "?" + std::string(v.encoded_query());
  if (v.has_fragment()) text += "#" + std::string(v.encoded_fragment());

  auto normalised = urls::parse_uri(text);
  if (!normalised) return make_error(normalised.error().message());
  return urls::url(*normalised);
}

// Value of an application/x-www-form-urlencoded pair: '+' is a space,
// %XX a byte (malformed escapes stay as written), a literal '&' ends it.
std::string form_decode(std::string_view text) {
  text = text.substr(0, text.find('&'));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::lossy(bytes);
}

}  // namespace

Result<urls::url> endpoint_url(std::string_view base, std::string_view endpoint, bool websocket) {
  // Trimming needs valid UTF-8; the lossy copy only differs when the parse
  // would fail anyway (URLs are ASCII after parsing).
  const std::string text = utf8::lossy(base);
  auto parsed = parse_absolute(utf8::trim(text));
  if (!parsed) return wrap(std::move(parsed).error(), "invalid relay URL {}", without_url_password(base));
  const urls::url& u = *parsed;

  const std::string scheme(u.scheme());
  const bool has_host = u.has_authority() && !u.encoded_host().empty();
  std::string_view out_scheme;
  if (scheme == "https" || scheme == "wss") {
    if (!has_host) return make_error("relay URL has no host");
    out_scheme = websocket ? "wss" : "https";
  } else if (scheme == "http" || scheme == "ws") {
    std::string_view host = has_host ? std::string_view(u.encoded_host()) : std::string_view();
    if (host != "127.0.0.1" && host != "localhost") return make_error("refusing non-TLS relay URL");
    out_scheme = websocket ? "ws" : "http";
  } else {
    return make_error("unsupported relay URL scheme {}", scheme);
  }

  std::string port_text = u.has_port() ? fmt::format(":{}", u.port()) : std::string();
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  const std::string joined =
      fmt::format("{}://{}{}{}{}", out_scheme, std::string_view(u.encoded_host()), port_text, path, endpoint);
  auto result = urls::parse_uri(joined);
  if (!result) return make_error(result.error().message());
  return urls::url(*result);
}

Result<std::optional<urls::url>> proxy_setting(const std::optional<std::string>& option) {
  std::optional<std::string> chosen = option;
  if (!chosen) chosen = platform::env_utf8("HTTPS_PROXY");
  if (!chosen) chosen = platform::env_utf8("https_proxy");
  if (!chosen || utf8::trim(*chosen).empty()) return std::optional<urls::url>();

  std::string text = chosen->find("://") != std::string::npos ? *chosen : fmt::format("http://{}", *chosen);
  auto parsed = parse_absolute(utf8::trim(text));
  if (!parsed) return wrap(std::move(parsed).error(), "invalid proxy URL {}", without_url_password(text));
  if (parsed->scheme() != "http") return make_error("only http:// proxies are supported");
  return std::optional<urls::url>(std::move(*parsed));
}

std::optional<ProxyCredentials> proxy_credentials(const urls::url& proxy) {
  std::string_view user = proxy.encoded_user();
  if (user.empty()) return std::nullopt;
  return ProxyCredentials{form_decode(user), form_decode(proxy.encoded_password())};
}


}  // namespace kiv
