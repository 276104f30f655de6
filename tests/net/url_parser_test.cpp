#include "net/url_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace kiv {
namespace {

// The parts of a URL as the browsers' URL object shows them, the form the
// table of cases is written in.
nlohmann::json parts(const Result<Url>& parsed) {
  if (!parsed) return {{"failure", true}};
  const Url& u = *parsed;
  return {
      {"href", href(u)},
      {"protocol", u.scheme + ":"},
      {"username", u.username},
      {"password", u.password},
      {"hostname", u.host.value_or("")},
      {"port", u.port ? std::to_string(*u.port) : ""},
      {"pathname", u.path},
      {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
      {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
  };
}

// The table's expectations are Node's (tests/net/url_cases.mjs checks that they
// still are); this holds the parser to them, and each URL's text to reading
// back as itself.
TEST(UrlParser, ReadsTheTableOfCasesAsBrowsersDo) {
  std::ifstream file(KIV_TEST_DATA "/url_cases.json");
  ASSERT_TRUE(file) << "url_cases.json";
  const auto groups = nlohmann::json::parse(file);
  for (const auto& group : groups) {
    SCOPED_TRACE(group["about"].get<std::string>());
    for (const auto& c : group["cases"]) {
      const std::string input = c["input"];
      SCOPED_TRACE(nlohmann::json(input).dump());
      nlohmann::json expected = c;
      expected.erase("input");
      expected.erase("departs");
      const auto parsed = parse_url(input);
      EXPECT_EQ(parts(parsed).dump(), expected.dump());
      if (!parsed) continue;
      const std::string text = href(*parsed);
      const auto again = parse_url(text);
      ASSERT_TRUE(again) << text << ": " << again.error().chain();
      EXPECT_EQ(href(*again), text);
    }
  }
}

// A refusal names what is wrong; endpoint_url passes it on as the cause.
TEST(UrlParser, SaysWhatIsWrong) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"relay.example", "missing scheme"},
      {"1http://x", "missing scheme"},
      {"https://", "missing host"},
      {"https://:443/", "missing host"},
      {"https://user@/", "missing host after user information"},
      {"https://h:65536/", "port out of range"},
      {"https://h:000000000000000065536/", "port out of range"},
      {"https://h:8a/", "invalid port"},
      {"https://[::1/", "unclosed IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://1.2.3.4.5/", "IPv4 address with more than four parts"},
      {"https://example.09/", "IPv4 address with a part that is not a number"},
      {"https://256.1.1.1/", "IPv4 address part out of range"},
      {"https://1.16777216/", "IPv4 address out of range"},
      {"https://bad host/", "forbidden code point \" \" in host"},
      {"https://a%zz/", "forbidden code point \"%\" in host"},
      // libidn2 reads up to a NUL: the decoded name must not be cut there.
      {"https://\xc3\xbc%00.example/", "forbidden code point \"\\0\" in host"},
      {"https://xn--a.example/", "invalid international host name: domain label has character forbidden in "
                                 "non-transitional mode (TR46)"},
      {"foo://h o/", "forbidden code point \" \" in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_url(c.input);
    ASSERT_FALSE(parsed) << href(*parsed);
    EXPECT_EQ(parsed.error().chain(), c.error);
  }
}

// Text that is not UTF-8 reads as U+FFFD, which a path escapes and a host
// name refuses; nothing of the raw bytes reaches the URL.
TEST(UrlParser, IllFormedUtf8ReadsAsReplacementCharacters) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"https://h/\xff", "https://h/%EF%BF%BD"},
      {"https://h/a\xe2\x82?\x80#\xc3", "https://h/a%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"foo:\xf0\x80", "foo:%EF%BF%BD%EF%BF%BD"},
      {"https://\xff.example/", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_url(c.input);
    EXPECT_EQ(parsed ? href(*parsed) : "error", c.expected);
  }
}

// What a connection needs from a URL: the request target without the
// fragment, the port only when it is not the scheme's.
TEST(UrlParser, RequestTargetAndPort) {
  const struct {
    const char* input;
    const char* target;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"wss://h/v1/ch/R?role=host#f", "/v1/ch/R?role=host", std::nullopt},
      {"https://h:8443", "/", 8443},
      {"http://h:80/a|%zz?", "/a|%zz?", std::nullopt},
      {"foo://h:80", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_url(c.input);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(request_target(*parsed), c.target);
    EXPECT_EQ(parsed->port, c.port);
  }
}

}  // namespace
}  // namespace kiv
