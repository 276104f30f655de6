#include "net/url.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kiv {
namespace {

struct EndpointCase {
  const char* base;
  const char* endpoint;
  bool websocket;
  const char* expected;  // URL text, or the error chain
};

TEST(EndpointUrl, BuildsTheDialledUrl) {
  const EndpointCase cases[] = {
      {"https://relay.example", "/v1/ch/R?role=host", true, "wss://relay.example/v1/ch/R?role=host"},
      {"wss://relay.example", "/v1/ch/R?role=host", true, "wss://relay.example/v1/ch/R?role=host"},
      {"https://relay.example:8443/r/", "/v1/pair/7", true, "wss://relay.example:8443/r/v1/pair/7"},
      {"ws://127.0.0.1:8080", "/v1/nameplates", false, "http://127.0.0.1:8080/v1/nameplates"},
      {"http://localhost:9000", "/v1/pair/N", true, "ws://localhost:9000/v1/pair/N"},
      {"http://LOCALHOST:9000/", "/v1/pair/N", true, "ws://localhost:9000/v1/pair/N"},
      {"wss://relay.example", "/v1/nameplates", false, "https://relay.example/v1/nameplates"},
      {"https://u:p@relay.example/x?q=1#frag", "/v1/pair/N", true, "wss://relay.example/x/v1/pair/N"},
      {"https://relay.example:443", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"wss://relay.example:443/", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"https://relay.example:00444", "/v1/pair/N", true, "wss://relay.example:444/v1/pair/N"},
      {"https://relay.example:/base//", "/v1/pair/N", true, "wss://relay.example/base/v1/pair/N"},
      {"  \u3000https://Relay.EXAMPLE/base/ \n", "/v1/pair/N", true, "wss://relay.example/base/v1/pair/N"},
      {"HTTPS://relay.example", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"https://b\u00fccher.example", "/v1/pair/N", true, "wss://xn--bcher-kva.example/v1/pair/N"},
      {"https://fa\u00df.de", "/v1/pair/N", true, "wss://xn--fa-hia.de/v1/pair/N"},
      {"https://[2001:DB8:0:0:0:0:0:1]:8443", "/v1/pair/N", true, "wss://[2001:db8::1]:8443/v1/pair/N"},
      {"https://192.0.2.7", "/v1/pair/N", true, "wss://192.0.2.7/v1/pair/N"},
      // A special scheme takes any run of slashes and backslashes, none
      // included, as the "//" before the host.
      {"https:relay.example", "/v1/ch/R?role=host", true, "wss://relay.example/v1/ch/R?role=host"},
      {"HTTPS:relay.example:8443/r/", "/v1/pair/7", true, "wss://relay.example:8443/r/v1/pair/7"},
      {"https:/relay.example", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"wss:///relay.example", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"https:\\\\relay.example", "/v1/pair/N", true, "wss://relay.example/v1/pair/N"},
      {"http:localhost:9000", "/v1/nameplates", false, "http://localhost:9000/v1/nameplates"},
      // Read as a browser reads them: dot segments resolved (also escaped
      // ones), '\' a separator, tabs and line breaks dropped, characters
      // outside the path set escaped and a stray '%' kept as it is.
      {"https://relay.example/a/./b/../r/", "/v1/pair/N", true, "wss://relay.example/a/r/v1/pair/N"},
      {"https://relay.example/x/%2e%2E/r", "/v1/pair/N", true, "wss://relay.example/r/v1/pair/N"},
      {"https://relay.example/../r", "/v1/pair/N", true, "wss://relay.example/r/v1/pair/N"},
      {"https://relay.example\\r\\", "/v1/pair/N", true, "wss://relay.example/r/v1/pair/N"},
      {"https://relay.example/r\t/\n", "/v1/pair/N", true, "wss://relay.example/r/v1/pair/N"},
      {"https://relay.example/a b|{}^\"c", "/v1/pair/N", true, "wss://relay.example/a%20b|%7B%7D^%22c/v1/pair/N"},
      {"https://relay.example/a%zz%", "/v1/pair/N", true, "wss://relay.example/a%zz%/v1/pair/N"},
      {"https://a@b@relay.example/r", "/v1/pair/N", true, "wss://relay.example/r/v1/pair/N"},
      {"https://relay.example./r", "/v1/pair/N", true, "wss://relay.example./r/v1/pair/N"},
      {"https://192.0.2.7.example/", "/v1/nameplates", false, "https://192.0.2.7.example/v1/nameplates"},
      {"https://1.2.3.4x", "/v1/nameplates", false, "https://1.2.3.4x/v1/nameplates"},
      {"https://[::ffff:192.0.2.7]", "/v1/pair/N", true, "wss://[::ffff:c000:207]/v1/pair/N"},
      // The endpoint goes through the parser too (a nameplate is the relay's text).
      {"https://relay.example", "/v1/pair/a b", true, "wss://relay.example/v1/pair/a%20b"},
      // Loopback is judged on the host as serialized: every IPv4 form of
      // 127.0.0.1 is it, a trailing dot or another address is not.
      {"http://127.1:8080", "/v1/pair/N", true, "ws://127.0.0.1:8080/v1/pair/N"},
      {"ws://0x7f.0.0.1:8080", "/v1/pair/N", true, "ws://127.0.0.1:8080/v1/pair/N"},
      {"http://2130706433/", "/v1/nameplates", false, "http://127.0.0.1/v1/nameplates"},
      {"http://%31%32%37.0.0.1:80", "/v1/nameplates", false, "http://127.0.0.1/v1/nameplates"},
      // Refusals.
      {"http://relay.example", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"ws://[::1]:8080", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"http://127.0.0.2:8080", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"http:relay.example", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"http://127.0.0.1.example:8080", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"http://localhost.:8080", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      {"http://127.0.0.1./", "/v1/pair/N", true, "ws://127.0.0.1/v1/pair/N"},
      {"ws://[::ffff:127.0.0.1]:8080", "/v1/pair/N", true, "refusing non-TLS relay URL"},
      // A special scheme without a host does not parse at all.
      {"https:", "/v1/pair/N", true, "invalid relay URL https:: missing host"},
      {"https://", "/v1/pair/N", true, "invalid relay URL https://: missing host"},
      {"ftp://relay.example", "/v1/pair/N", true, "unsupported relay URL scheme ftp"},
      {"mailto:someone@example.com", "/v1/pair/N", true, "unsupported relay URL scheme mailto"},
      {"foo:bar", "/v1/pair/N", true, "unsupported relay URL scheme foo"},
      {"file:///srv/relay", "/v1/pair/N", true, "unsupported relay URL scheme file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto result = endpoint_url(c.base, c.endpoint, c.websocket);
    std::string got = result ? href(*result) : result.error().chain();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(EndpointUrl, UnparsableBaseNamesTheUntrimmedTextAndCarriesTheParserError) {
  for (const char* base : {"not a url", " relay.example ", "https://bad host/", "https://relay.example:99999",
                           "https://xn--a.\xff", "https://1.2.3.4.5/", "http://127.0.0.1.5/", "https://[::1",
                           "https://:443/", "wss://user@/", "https://relay.exa%mple/", "http://0x100000000/"}) {
    SCOPED_TRACE(base);
    auto result = endpoint_url(base, "/v1/nameplates", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, fmt::format("invalid relay URL {}", base));
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_FALSE(result.error().cause->message.empty());
  }
}

class ProxySetting : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
  }
  static std::string run(const std::optional<std::string>& option) {
    auto result = proxy_setting(option);
    if (!result) return "error: " + result.error().chain();
    if (!*result) return "none";
    return href(**result);
  }
};

TEST_F(ProxySetting, PicksTheSourceAndNormalises) {
  EXPECT_EQ(run(std::nullopt), "none");
  EXPECT_EQ(run(std::string("proxy.example:3128")), "http://proxy.example:3128/");
  EXPECT_EQ(run(std::string("http://Proxy.Example:80")), "http://proxy.example/");
  EXPECT_EQ(run(std::string(" \t ")), "none");

  ::setenv("https_proxy", "lower.example:3128", 1);
  EXPECT_EQ(run(std::nullopt), "http://lower.example:3128/");
  ::setenv("HTTPS_PROXY", "http://upper.example:8080", 1);
  EXPECT_EQ(run(std::nullopt), "http://upper.example:8080/");
  // An empty option switches the environment's proxy off.
  EXPECT_EQ(run(std::string("")), "none");
  // Not valid UTF-8: as if unset.
  ::setenv("HTTPS_PROXY", "\xff\xfe", 1);
  EXPECT_EQ(run(std::nullopt), "http://lower.example:3128/");
}

TEST_F(ProxySetting, Errors) {
  EXPECT_EQ(run(std::string("https://proxy.example")), "error: only http:// proxies are supported");
  EXPECT_EQ(run(std::string("socks5://proxy.example:1080")), "error: only http:// proxies are supported");
  auto bad = proxy_setting(std::string("bad host:3128"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid proxy URL http://bad host:3128");
  EXPECT_NE(bad.error().cause, nullptr);
}

// The proxy's (or a relay's) password never shows in a message, however it was
// typed; the user name stays, to tell which credentials were meant.
TEST_F(ProxySetting, PasswordIsHiddenInMessages) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://me:s3cret@bad host:3128", "http://me:***@bad host:3128"},
      {"me:s3cret@bad host:3128", "http://me:***@bad host:3128"},
      {"http://me:s3/cr#et@proxy:99999", "http://me:***@proxy:99999"},
      {"http://me:s3@cret@proxy:99999", "http://me:***@proxy:99999"},
      {"http:me:s3cret@proxy:99999", "http://http:***@proxy:99999"},  // "http://" put in front
      {"http://me@bad host:3128", "http://me@bad host:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = proxy_setting(std::string(c.text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, fmt::format("invalid proxy URL {}", c.shown));
    EXPECT_EQ(result.error().chain().find("s3"), std::string::npos);
  }
  ::setenv("HTTPS_PROXY", "http://me:s3cret@bad host:3128", 1);
  auto from_env = proxy_setting(std::nullopt);
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message, "invalid proxy URL http://me:***@bad host:3128");

  auto relay = endpoint_url(" https://me:s3cret@bad host/", "/v1/nameplates", false);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message, "invalid relay URL  https://me:***@bad host/");
}

TEST(ProxyCredentials, DecodesLikeAFormValue) {
  struct Case {
    const char* proxy;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", std::nullopt},
      {"http://:secret@proxy.example:3128", std::nullopt},
      {"http://me%40corp:p+w%21@proxy.example", std::pair<std::string, std::string>{"me@corp", "p w!"}},
      {"http://user@proxy.example", std::pair<std::string, std::string>{"user", ""}},
      {"http://user:@proxy.example", std::pair<std::string, std::string>{"user", ""}},
      {"http://a%26b:x&y@proxy.example", std::pair<std::string, std::string>{"a&b", "x"}},
      // Typed unescaped: every '@' but the last, and spaces, belong to the user information.
      {"http://me:p@ss w@proxy.example", std::pair<std::string, std::string>{"me", "p@ss w"}},
      {"http://me@corp:pw@proxy.example", std::pair<std::string, std::string>{"me@corp", "pw"}},
      {"http://%ff:%zz@proxy.example", std::pair<std::string, std::string>{"\xef\xbf\xbd", "%zz"}},
      // One U+FFFD per ill-formed piece, as any UTF-8 decoder counts them.
      {"http://%80%80:%E2%82x@proxy.example",
       std::pair<std::string, std::string>{"\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbdx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto proxy = proxy_setting(std::string(c.proxy));
    ASSERT_TRUE(proxy && *proxy) << (proxy ? "" : proxy.error().chain());
    auto creds = proxy_credentials(**proxy);
    ASSERT_EQ(creds.has_value(), c.expected.has_value());
    if (creds) {
      EXPECT_EQ(creds->user, c.expected->first);
      EXPECT_EQ(creds->password, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace kiv
