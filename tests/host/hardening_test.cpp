// Regressions found by the fuzz targets under fuzz/, kept as plain unit tests
// so that the normal builds catch them too.
#include <gtest/gtest.h>

#include "browser.hpp"
#include "crypto/keycodec.hpp"

namespace kiv {
namespace {

// libsodium's base64 decoder takes some bytes above 0x7f for digits; the key
// codec must still accept only the canonical text.
TEST(HardeningKeyCodecTest, RejectsEveryNonAsciiByteInAnyPosition) {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string good = encode_key(key);
  ASSERT_TRUE(decode_key(good));
  for (std::size_t pos : {std::size_t{0}, std::size_t{20}, std::size_t{42}, std::size_t{43}}) {
    for (int b = 0x80; b <= 0xff; ++b) {
      std::string bad = good;
      bad[pos] = static_cast<char>(b);
      auto r = decode_key(bad);
      ASSERT_FALSE(r) << "byte " << b << " at " << pos;
      EXPECT_EQ(r.error().chain(), "invalid 32-byte base64 key");
    }
  }
}

TEST(HardeningVersionResponseTest, HeadChecks) {
  struct Case {
    std::string_view head;
    const char* want;  // body length, or the error text
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12", "12"},
      {"HTTP/1.1 200 OK\r\ncontent-length:  +0 ", "0"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1048577", "response body too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999", "response without Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json", "response without Content-Length"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 3", "unexpected response: HTTP/1.1 404 Not Found"},
      {"", "unexpected response: "},
  };
  for (const auto& c : cases) {
    auto r = host::version_body_length(c.head);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().chain(), c.want) << c.head;
  }
}

}  // namespace
}  // namespace kiv
