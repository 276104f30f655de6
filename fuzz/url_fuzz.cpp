// The URL parser, endpoint_url, proxy_setting and proxy_credentials over
// arbitrary text. A parsed URL prints as visible ASCII and reads back as
// itself; a special URL has a host; an endpoint URL keeps the
// transport-security rule (TLS unless the host is exactly 127.0.0.1 or
// localhost) and ends with the endpoint. Anything else is an error message.

#include "fuzz_check.hpp"
#include "net/url.hpp"
#include "net/url_parser.hpp"

namespace {

void check_parse(std::string_view text) {
  using namespace kiv;
  auto url = parse_url(text);
  if (!url) {
    FUZZ_CHECK(!url.error().chain().empty());
    return;
  }
  const std::string printed = href(*url);
  for (char c : printed) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  if (is_special_scheme(url->scheme)) {
    FUZZ_CHECK(url->host.has_value());
    FUZZ_CHECK(!url->host->empty() || url->scheme == "file");
    FUZZ_CHECK(!url->opaque_path && url->path.starts_with("/"));
  }
  FUZZ_CHECK(!url->port || url->port != default_port(url->scheme));
  auto again = parse_url(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(href(*again) == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  // The environment is never consulted once the option is given.
  static const bool env_cleared = (::unsetenv("HTTPS_PROXY"), ::unsetenv("https_proxy"), true);
  (void)env_cleared;

  check_parse(text);

  for (bool websocket : {false, true}) {
    for (std::string_view endpoint : {"/v1/nameplates", "/v1/ch/abcdefghijklmnopqrstuvwxyz?role=host"}) {
      auto url = endpoint_url(text, endpoint, websocket);
      if (!url) {
        FUZZ_CHECK(!url.error().chain().empty());
        continue;
      }
      const std::string& scheme = url->scheme;
      const std::string host = url->host.value_or("");
      if (scheme == "ws" || scheme == "http") {
        FUZZ_CHECK(host == "127.0.0.1" || host == "localhost");
      } else {
        FUZZ_CHECK(scheme == "wss" || scheme == "https");
        FUZZ_CHECK(!host.empty());
      }
      FUZZ_CHECK((scheme == "ws" || scheme == "wss") == websocket);
      FUZZ_CHECK(href(*url).ends_with(endpoint));
      FUZZ_CHECK(url->username.empty() && url->password.empty() && !url->fragment);
    }
  }

  auto proxy = proxy_setting(std::string(text));
  if (!proxy) {
    FUZZ_CHECK(!proxy.error().chain().empty());
  } else if (*proxy) {
    FUZZ_CHECK((*proxy)->scheme == "http");
    (void)proxy_credentials(**proxy);
  }
  return 0;
}
