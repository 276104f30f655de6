// Relay and proxy URLs: the user's text parsed as a browser would read it,
// then checked against the transport-security rule and rebuilt around the
// endpoint's path.

#include "net/url.hpp"

#include "base/platform.hpp"
#include "base/url_password.hpp"
#include "base/utf8.hpp"
#include "net/percent_encoding.hpp"

namespace kiv {
namespace {

// Value of an application/x-www-form-urlencoded pair: '+' is a space,
// %XX a byte (malformed escapes stay as written), a literal '&' ends it.
std::string form_decode(std::string_view text) {
  std::string value(text.substr(0, text.find('&')));
  for (char& c : value) {
    if (c == '+') c = ' ';
  }
  return utf8::lossy(percent_decode(value));
}

}  // namespace

Result<Url> endpoint_url(std::string_view base, std::string_view endpoint, bool websocket) {
  // Trimming needs valid UTF-8; the parser reads ill-formed bytes as U+FFFD
  // anyway.
  const std::string text = utf8::lossy(base);
  auto parsed = parse_url(utf8::trim(text));
  if (!parsed) return wrap(std::move(parsed).error(), "invalid relay URL {}", without_url_password(base));
  const Url& u = *parsed;

  // A special scheme always has a host; the check stays for the rule's sake.
  const std::string_view host = u.host ? std::string_view(*u.host) : std::string_view();
  std::string_view out_scheme;
  if (u.scheme == "https" || u.scheme == "wss") {
    if (host.empty()) return make_error("relay URL has no host");
    out_scheme = websocket ? "wss" : "https";
  } else if (u.scheme == "http" || u.scheme == "ws") {
    if (host != "127.0.0.1" && host != "localhost") return make_error("refusing non-TLS relay URL");
    out_scheme = websocket ? "ws" : "http";
  } else {
    return make_error("unsupported relay URL scheme {}", u.scheme);
  }

  const std::string port_text = u.port ? fmt::format(":{}", *u.port) : std::string();
  std::string_view path = u.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return parse_url(fmt::format("{}://{}{}{}{}", out_scheme, host, port_text, path, endpoint));
}

Result<std::optional<Url>> proxy_setting(const std::optional<std::string>& option) {
  std::optional<std::string> chosen = option;
  if (!chosen) chosen = platform::env_utf8("HTTPS_PROXY");
  if (!chosen) chosen = platform::env_utf8("https_proxy");
  if (!chosen || utf8::trim(*chosen).empty()) return std::optional<Url>();

  std::string text = chosen->find("://") != std::string::npos ? *chosen : fmt::format("http://{}", *chosen);
  auto parsed = parse_url(utf8::trim(text));
  if (!parsed) return wrap(std::move(parsed).error(), "invalid proxy URL {}", without_url_password(text));
  if (parsed->scheme != "http") return make_error("only http:// proxies are supported");
  return std::optional<Url>(std::move(*parsed));
}

std::optional<ProxyCredentials> proxy_credentials(const Url& proxy) {
  if (proxy.username.empty()) return std::nullopt;
  return ProxyCredentials{form_decode(proxy.username), form_decode(proxy.password)};
}

}  // namespace kiv
