// The PROXY protocol v2 parser: the header a balancer sends is the only
// source of client addresses behind it, so every malformed variant must be
// refused with a message and never read past its own length.

#include "proxy_header.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "support/proxy_v2.hpp"

namespace {

using kiv::test::be16_text;
using kiv::test::proxy_address_block;
using kiv::test::ProxyV2;

// The span only views the string, so the string must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Leaving the length unset makes bytes() announce the real size of the block; a test that wants a
// false length sets it afterwards. In both bytes the high and low halves are separate fields: 0x21
// is version 2 with command PROXY, 0x11 is IPv4 over a stream.
ProxyV2 with(std::uint8_t version_command, std::uint8_t family_transport, std::string block) {
  return ProxyV2{version_command, family_transport, std::move(block), std::nullopt};
}

// An IPv4 block is 12 bytes (two addresses of 4, two ports of 2), an IPv6 block 36. With the 16
// fixed bytes in front, the plain IPv4 header is 28 bytes long.
const std::string v4_block = proxy_address_block("10.1.2.3", 4567, "192.0.2.1");
const std::string v6_block = proxy_address_block("2001:db8::1", 443, "2001:db8::2");

// Strings with embedded NUL bytes are built with an explicit size, because a plain literal would
// end at the first NUL and shorten the extension.
TEST(ProxyHeader, ValidHeadersNameTheClientOrNone) {
  const struct {
    const char* what;
    std::string bytes;
    const char* source;  // nullptr: the TCP peer stands for itself
    std::uint16_t port;
  } cases[] = {
      {"IPv4", with(0x21, 0x11, v4_block).bytes(), "10.1.2.3", 4567},
      {"IPv6", with(0x21, 0x21, v6_block).bytes(), "2001:db8::1", 443},
      {"IPv4 with extensions (a NOOP of 3 bytes, an empty one)",
       with(0x21, 0x11, v4_block + "\x04" + be16_text(3) + "abc" + std::string("\x04\0\0", 3)).bytes(), "10.1.2.3",
       4567},
      {"LOCAL without addresses", with(0x20, 0x00, "").bytes(), nullptr, 0},
      {"LOCAL with an address block and any family byte", with(0x20, 0x11, v4_block).bytes(), nullptr, 0},
      {"PROXY with an unspecified family", with(0x21, 0x00, "").bytes(), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = as_bytes(c.bytes);
    // The size has to come from the fixed part alone, since a reader has nothing else yet when it
    // decides how much more to read. The result counts the whole header, fixed part included: 28
    // for plain IPv4.
    auto size = kiv::relay::proxy_header_size(bytes.first(kiv::relay::kProxyHeaderFixedSize));
    ASSERT_TRUE(size) << size.error().chain();
    EXPECT_EQ(*size, bytes.size());
    auto header = kiv::relay::parse_proxy_header(bytes);
    ASSERT_TRUE(header) << header.error().chain();
    // No source is a valid outcome, distinct from an error: the header parsed but names no client,
    // even where LOCAL carries a filled address block.
    if (!c.source) {
      EXPECT_FALSE(header->source);
      continue;
    }
    ASSERT_TRUE(header->source);
    EXPECT_EQ(*header->source, boost::asio::ip::make_address(c.source));
    EXPECT_EQ(header->source_port, c.port);
  }
}

TEST(ProxyHeader, MalformedHeadersAreRefused) {
  std::string bad_signature = with(0x21, 0x11, v4_block).bytes();
  // Index 11 is the last byte of the 12-byte signature, so a comparison that stops early would let
  // this one through.
  bad_signature[11] = 'X';
  ProxyV2 too_long = with(0x21, 0x11, v4_block);
  // The limit covers the whole header, so announcing the maximum for the block alone already
  // exceeds it by the fixed part. Only 28 bytes are really there, and the expected message shows
  // that the limit is checked before the mismatch in length.
  too_long.length = static_cast<std::uint16_t>(kiv::relay::kProxyHeaderMaxSize);
  // Each case breaks one thing, so that the message proves which check refused it. The unix socket
  // block, for example, has its full 216 bytes and cannot fail as too short.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a signature one byte off", bad_signature, "not a PROXY protocol v2 header"},
      {"the text form of version 1", "PROXY TCP4 10.1.2.3 192.0.2.1 4567 443\r\n", "not a PROXY protocol v2 header"},
      {"shorter than the fixed part", std::string("\r\n\r\n\0\r\nQUIT\n", 12), "not a PROXY protocol v2 header"},
      {"version 1 in the binary form", with(0x11, 0x11, v4_block).bytes(), "unsupported PROXY protocol version 1"},
      {"command 2", with(0x22, 0x11, v4_block).bytes(), "unknown PROXY command 2"},
      {"longer than accepted", too_long.bytes(), "longer than the 1024 accepted"},
      {"family 4", with(0x21, 0x41, v4_block).bytes(), "unknown PROXY address family 4"},
      {"a unix socket", with(0x21, 0x31, std::string(216, 'u')).bytes(), "unix socket"},
      {"a datagram transport", with(0x21, 0x12, v4_block).bytes(), "not a stream"},
      {"transport 0 with an IPv4 family", with(0x21, 0x10, v4_block).bytes(), "not a stream"},
      {"an IPv4 block cut short", with(0x21, 0x11, v4_block.substr(0, 8)).bytes(), "address block too short"},
      {"IPv6 announced, IPv4 sent", with(0x21, 0x21, v4_block).bytes(), "address block too short"},
      {"an extension head cut short", with(0x21, 0x11, v4_block + std::string("\x04\x00", 2)).bytes(),
       "malformed PROXY header extension"},
      {"an extension longer than what is left", with(0x21, 0x11, v4_block + "\x04" + be16_text(4) + "abc").bytes(),
       "malformed PROXY header extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto header = kiv::relay::parse_proxy_header(as_bytes(c.bytes));
    ASSERT_FALSE(header);
    // Matching a part of the chain leaves the surrounding wording free to change.
    EXPECT_NE(header.error().chain().find(c.error), std::string::npos) << header.error().chain();
  }
}

// The reader takes the fixed part, then exactly the announced rest; given
// more or less than that, the parser refuses instead of guessing.
TEST(ProxyHeader, ParsesOnlyTheAnnouncedLength) {
  const std::string header = with(0x21, 0x11, v4_block).bytes();
  // One byte less (27) and one more (29) than the announced 28. The extra byte must cause a
  // refusal, not be dropped silently, since it would belong to whatever follows the header.
  for (const std::string& bytes : {header.substr(0, header.size() - 1), header + "G"}) {
    auto parsed = kiv::relay::parse_proxy_header(as_bytes(bytes));
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().chain().find("not the 28 it announces"), std::string::npos) << parsed.error().chain();
  }
}

}  // namespace
