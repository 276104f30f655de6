// endpoint_url, proxy_setting and proxy_credentials over arbitrary text: an
// error message, or a URL that keeps the transport-security rule (TLS unless
// the host is exactly 127.0.0.1 or localhost) and ends with the endpoint.
#include <boost/url/url.hpp>

#include "fuzz_check.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  // The environment is never consulted once the option is given.
  static const bool env_cleared = (::unsetenv("HTTPS_PROXY"), ::unsetenv("https_proxy"), true);
  (void)env_cleared;

  for (bool websocket : {false, true}) {
    for (std::string_view endpoint : {"/v1/nameplates", "/v1/ch/abcdefghijklmnopqrstuvwxyz?role=host"}) {
      auto url = endpoint_url(text, endpoint, websocket);
      if (!url) {
        FUZZ_CHECK(!url.error().chain().empty());
        continue;
      }
      const std::string_view scheme = url->scheme();
      const std::string host = url->host();
      if (scheme == "ws" || scheme == "http") {
        FUZZ_CHECK(host == "127.0.0.1" || host == "localhost");
      } else {
        FUZZ_CHECK(scheme == "wss" || scheme == "https");
        FUZZ_CHECK(!host.empty());
      }
      FUZZ_CHECK((scheme == "ws" || scheme == "wss") == websocket);
      FUZZ_CHECK(std::string_view(url->buffer()).ends_with(endpoint));
      FUZZ_CHECK(!url->has_userinfo() && !url->has_fragment());
    }
  }

  auto proxy = proxy_setting(std::string(text));
  if (!proxy) {
    FUZZ_CHECK(!proxy.error().chain().empty());
  } else if (*proxy) {
    FUZZ_CHECK((*proxy)->scheme() == "http");
    (void)proxy_credentials(**proxy);
  }
  return 0;
}
