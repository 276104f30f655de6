// Listen addresses of the relay and the client: one syntax, with bare IPv6
// as the relay's only extra. The client's loopback policy is tested with it.
#include "net/listen.hpp"

#include <gtest/gtest.h>

namespace kiv::net {
namespace {

TEST(ParseListen, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool bare_ipv6;
    const char* authority_or_error;
  } cases[] = {
      {"127.0.0.1:8080", false, "127.0.0.1:8080"},
      {"localhost:0", false, "127.0.0.1:0"},
      {"[::1]:65535", false, "[::1]:65535"},
      {"[::]:1", false, "[::]:1"},
      {"0.0.0.0:0", false, "0.0.0.0:0"},
      {"[127.0.0.1]:5", false, "127.0.0.1:5"},  // brackets around IPv4 are tolerated
      {"127.0.0.1:0000008080", false, "127.0.0.1:8080"},  // leading zeros, however many
      // Without brackets an IPv6 address is split at the last colon, and
      // only where the caller asks for it.
      {"::1:8080", true, "[::1]:8080"},
      {"::1:8080", false, "invalid listen address \"::1:8080\" (expected IP:PORT)"},
      {"[::1]", true, "invalid listen address \"[::1]\" (expected IP:PORT)"},
      {"9222", false, "invalid listen address \"9222\" (expected IP:PORT)"},
      {"127.0.0.1:", false, "invalid listen address \"127.0.0.1:\" (expected IP:PORT)"},
      {"127.0.0.1:65536", false, "invalid listen address \"127.0.0.1:65536\" (expected IP:PORT)"},
      {"127.0.0.1:+80", false, "invalid listen address \"127.0.0.1:+80\" (expected IP:PORT)"},
      {"127.0.0.1:99999999999999999999", false,
       "invalid listen address \"127.0.0.1:99999999999999999999\" (expected IP:PORT)"},
      {"127.0.0.1:-1", true, "invalid listen address \"127.0.0.1:-1\" (expected IP:PORT)"},
      {"127.0.0.1:8o", true, "invalid listen address \"127.0.0.1:8o\" (expected IP:PORT)"},
      {":8080", true, "invalid listen address \":8080\" (expected IP:PORT)"},
      {"[]:8080", true, "invalid listen address \"[]:8080\" (expected IP:PORT)"},
      {"example.com:80", false, "invalid listen address \"example.com:80\" (expected IP:PORT)"},
      {"relay.example:80", true, "invalid listen address \"relay.example:80\" (expected IP:PORT)"},
      {"a\"b:1", false, "invalid listen address \"a\\\"b:1\" (expected IP:PORT)"},
  };
  for (const auto& c : cases) {
    auto r = parse_listen(c.text, {.bare_ipv6 = c.bare_ipv6});
    EXPECT_EQ(r ? authority_of(*r) : r.error().chain(), c.authority_or_error) << c.text;
  }
}

}  // namespace
}  // namespace kiv::net
