#include "net/ws_frame.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "support/hex.hpp"

namespace kiv {
namespace {

using namespace kiv::ws_frame;
using test::from_hex;

const MaskKey kRfcKey = {0x37, 0xfa, 0x21, 0x3d};

std::vector<std::uint8_t> framed(Opcode op, bool fin, std::span<const std::uint8_t> payload,
                                 const MaskKey* key = nullptr) {
  GrowableBytes out;
  append_frame(out, op, fin, payload, key);
  return {out.contents().begin(), out.contents().end()};
}

// The example frames of the protocol's own text parse to what it says they
// are, and append_frame writes them byte for byte: any slip in bit layout,
// length form or masking shows against bytes other implementations send.
TEST(WsFrame, ProtocolExamplesParseAndAreWrittenByteForByte) {
  struct Case {
    const char* name;
    std::string hex;
    bool from_client;
    bool fin;
    Opcode opcode;
    std::uint64_t length;
    std::size_t header_size;
    std::string payload;  // unmasked; empty when not checked
  } cases[] = {
      {"unmasked text", "810548656c6c6f", false, true, Opcode::text, 5, 2, "Hello"},
      {"masked text", "818537fa213d7f9f4d5158", true, true, Opcode::text, 5, 6, "Hello"},
      {"first fragment", "010348656c", false, false, Opcode::text, 3, 2, "Hel"},
      {"last fragment", "80026c6f", false, true, Opcode::continuation, 2, 2, "lo"},
      {"unmasked ping", "890548656c6c6f", false, true, Opcode::ping, 5, 2, "Hello"},
      {"masked pong", "8a8537fa213d7f9f4d5158", true, true, Opcode::pong, 5, 6, "Hello"},
      {"256 bytes", "827e0100" + std::string(512, '0'), false, true, Opcode::binary, 256, 4,
       std::string(256, '\0')},
      {"64 KiB", "827f0000000000010000" + std::string(2 * 65536, '0'), false, true, Opcode::binary, 65536, 10,
       std::string(65536, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = from_hex(c.hex);
    const Parsed p = parse_header(wire, c.from_client);
    ASSERT_EQ(p.kind, Parsed::complete) << p.problem;
    EXPECT_EQ(p.header.fin, c.fin);
    EXPECT_EQ(p.header.opcode, c.opcode);
    EXPECT_EQ(p.header.masked, c.from_client);
    EXPECT_EQ(p.header.length, c.length);
    EXPECT_EQ(p.header.size, c.header_size);
    ASSERT_EQ(wire.size(), p.header.size + p.header.length);
    std::vector<std::uint8_t> payload(wire.begin() + static_cast<std::ptrdiff_t>(p.header.size), wire.end());
    if (p.header.masked) {
      EXPECT_EQ(p.header.key, kRfcKey);
      mask(payload, p.header.key);
    }
    EXPECT_EQ(std::string(payload.begin(), payload.end()), c.payload);
    EXPECT_EQ(framed(c.opcode, c.fin, as_bytes(c.payload), c.from_client ? &kRfcKey : nullptr), wire);
  }
}

// Every header rule, each with a header that breaks only it: the problem
// named shows that the intended check fired, not one that happened to come
// first.
TEST(WsFrame, HeadersBreakingARuleAreInvalid) {
  struct Case {
    std::string hex;
    bool from_client;
    std::string problem;
  } cases[] = {
      {"c100", false, "reserved bits set"},  // RSV1
      {"a100", false, "reserved bits set"},  // RSV2
      {"9100", false, "reserved bits set"},  // RSV3
      {"8300", false, "unknown opcode"},
      {"8700", false, "unknown opcode"},
      {"8b00", false, "unknown opcode"},
      {"8f00", false, "unknown opcode"},
      {"0900", false, "fragmented control frame"},
      {"0a00", false, "fragmented control frame"},
      {"0800", false, "fragmented control frame"},
      {"887e007e", false, "control frame too long"},
      {"897f0000000000010000", false, "control frame too long"},
      {"827e007d", false, "length not in its shortest form"},
      {"827e0000", false, "length not in its shortest form"},
      {"827f000000000000ffff", false, "length not in its shortest form"},
      {"827f0000000000000005", false, "length not in its shortest form"},
      {"827f8000000000000000", false, "length too large"},
      {"827fffffffffffffffff", false, "length too large"},
      {"8105", true, "unmasked frame from a client"},
      {"81850000", false, "masked frame from a server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Parsed p = parse_header(from_hex(c.hex), c.from_client);
    EXPECT_EQ(p.kind, Parsed::invalid);
    EXPECT_EQ(std::string(p.problem), c.problem);
  }
}

// The limits themselves are allowed: the largest control frame, the smallest
// length of each longer form, and the largest length below 2^63.
TEST(WsFrame, HeadersAtTheLimitsAreComplete) {
  struct Case {
    std::string hex;
    std::uint64_t length;
    std::size_t size;
  } cases[] = {
      {"897d", 125, 2},
      {"827e007e", 126, 4},
      {"827effff", 65535, 4},
      {"827f0000000000010000", 65536, 10},
      {"827f7fffffffffffffff", 0x7fffffffffffffffULL, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Parsed p = parse_header(from_hex(c.hex), false);
    ASSERT_EQ(p.kind, Parsed::complete) << p.problem;
    EXPECT_EQ(p.header.length, c.length);
    EXPECT_EQ(p.header.size, c.size);
  }
}

// A reader gets a header in any number of reads: every cut short prefix asks
// for more (never invalid, never complete with a wrong size), and bytes after
// a whole header are not taken for part of it.
TEST(WsFrame, TruncatedHeadersNeedMore) {
  const std::string headers[] = {
      "8105",                          // short, unmasked
      "818537fa213d",                  // short, masked
      "027e0100",                      // 16-bit, unmasked
      "82fe010037fa213d",              // 16-bit, masked
      "827f0000000000010000",          // 64-bit, unmasked
      "82ff000000000001000037fa213d",  // 64-bit, masked: the longest header
  };
  for (const auto& hex : headers) {
    SCOPED_TRACE(hex);
    auto wire = from_hex(hex);
    const bool from_client = (wire[1] & 0x80) != 0;
    for (std::size_t n = 0; n < wire.size(); ++n) {
      const Parsed p = parse_header(std::span(wire).first(n), from_client);
      EXPECT_EQ(p.kind, Parsed::need_more) << "prefix of " << n << " bytes: " << p.problem;
    }
    const std::size_t size = wire.size();
    wire.insert(wire.end(), {0xff, 0xff, 0xff, 0xff});
    const Parsed p = parse_header(wire, from_client);
    ASSERT_EQ(p.kind, Parsed::complete) << p.problem;
    EXPECT_EQ(p.header.size, size);
  }
}

// Frames written around each length-form boundary, masked or not, parse back
// to their fields and payload; an existing buffer is appended to, not
// overwritten.
TEST(WsFrame, AppendedFramesParseBack) {
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537};
  const MaskKey key = {0xa1, 0x00, 0x5c, 0xff};
  for (const std::size_t size : sizes) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (masked ? " masked" : " unmasked"));
      std::vector<std::uint8_t> payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
      const bool fin = size % 2 == 0;
      GrowableBytes out;
      out.append(as_bytes("xyz"));
      append_frame(out, Opcode::binary, fin, payload, masked ? &key : nullptr);
      const auto all = out.contents();
      ASSERT_GE(all.size(), 3u);
      EXPECT_EQ(std::string(all.begin(), all.begin() + 3), "xyz");
      const auto wire = all.subspan(3);

      const std::size_t header = (size < 126 ? 2 : size <= 65535 ? 4 : 10) + (masked ? 4 : 0);
      const Parsed p = parse_header(wire, masked);
      ASSERT_EQ(p.kind, Parsed::complete) << p.problem;
      EXPECT_EQ(p.header.size, header);
      EXPECT_EQ(p.header.length, size);
      EXPECT_EQ(p.header.fin, fin);
      EXPECT_EQ(p.header.opcode, Opcode::binary);
      ASSERT_EQ(wire.size(), header + size);
      std::vector<std::uint8_t> back(wire.begin() + static_cast<std::ptrdiff_t>(header), wire.end());
      if (masked) {
        EXPECT_EQ(p.header.key, key);
        if (size > 0) {
          EXPECT_NE(back, payload);
        }
        mask(back, p.header.key);
      }
      EXPECT_EQ(back, payload);
    }
  }
}

// Masking works on words internally; against a byte-at-a-time reference, for
// every length around the word size and every starting offset, and a payload
// masked in two pieces at any split equals it masked at once (which is how
// a frame read in several reads is unmasked).
TEST(WsFrame, MaskMatchesTheKeyAtEveryOffset) {
  const MaskKey key = {0x12, 0x34, 0x56, 0x78};
  std::vector<std::uint8_t> data(41);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);

  for (std::size_t length = 0; length <= data.size(); ++length) {
    for (std::uint64_t offset = 0; offset < 9; ++offset) {
      std::vector<std::uint8_t> got(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
      std::vector<std::uint8_t> want = got;
      for (std::size_t i = 0; i < length; ++i) want[i] ^= key[(offset + i) % 4];
      mask(got, key, offset);
      EXPECT_EQ(got, want) << "length " << length << " offset " << offset;
    }
  }

  std::vector<std::uint8_t> whole = data;
  mask(whole, key);
  for (std::size_t split = 0; split <= data.size(); ++split) {
    std::vector<std::uint8_t> pieces = data;
    mask(std::span(pieces).first(split), key, 0);
    mask(std::span(pieces).subspan(split), key, split);
    EXPECT_EQ(pieces, whole) << "split at " << split;
  }
  // Far into a large frame the offset still counts only modulo four.
  std::vector<std::uint8_t> far_in = data;
  mask(far_in, key, (std::uint64_t{1} << 40) + 1);
  std::vector<std::uint8_t> at_start = data;
  mask(at_start, key, 1);
  EXPECT_EQ(far_in, at_start);
}

// Keys come from a pool that is refilled; across several refills they keep
// coming fresh (a pool read past its end or never refilled would repeat).
TEST(WsFrame, NewMaskKeysDoNotRepeat) {
  std::set<MaskKey> keys;
  const int draws = 4 * 1024;  // four pools' worth
  for (int i = 0; i < draws; ++i) keys.insert(new_mask_key());
  // Among 4096 random 32-bit keys a handful of collisions is possible, never more.
  EXPECT_GE(keys.size(), static_cast<std::size_t>(draws - 8));
}

// Close payloads: no code at all, or a code a peer may send followed by
// UTF-8; the codes reserved for local use (1005, 1006, 1015), unassigned
// and out of range ones are refused.
TEST(WsFrame, ParseCloseAcceptsOnlyCodesAPeerMaySend) {
  struct Case {
    std::string payload;
    bool ok;
    std::uint16_t code = 0;
    std::string reason;
  } cases[] = {
      {"", true, 0, ""},
      {"\x03", false},
      {"\x03\xe8", true, 1000, ""},
      {"\x03\xe9" "going away", true, 1001, "going away"},
      {"\x03\xeb", true, 1003},
      {"\x03\xef", true, 1007},
      {"\x03\xf6", true, 1014},
      {"\x0b\xb8", true, 3000},
      {"\x13\x87" "fin", true, 4999, "fin"},
      {"\x03\xe8" "caf\xc3\xa9", true, 1000, "caf\xc3\xa9"},
      {std::string("\x00\x00", 2), false},
      {"\x03\xe7", false},  // 999
      {"\x03\xec", false},  // 1004
      {"\x03\xed", false},  // 1005
      {"\x03\xee", false},  // 1006
      {"\x03\xf7", false},  // 1015
      {"\x03\xf8", false},  // 1016
      {"\x0b\xb7", false},  // 2999
      {"\x13\x88", false},  // 5000
      {"\xff\xff", false},
      {"\x03\xe8" "bad\xff", false},
      {"\x03\xe8" "cut\xc3", false},
      {"\x03\xe8\xed\xa0\x80", false},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const auto close = parse_close(as_bytes(c.payload));
    ASSERT_EQ(close.has_value(), c.ok);
    if (!close) continue;
    EXPECT_EQ(close->code, c.code);
    EXPECT_EQ(close->reason, c.reason);
  }
}

// What we send in a close frame fits a control frame and parses back: a
// long reason is cut, at a character boundary, to the longest UTF-8 prefix
// that fits; without a code nothing is sent, reason or not.
TEST(WsFrame, ClosePayloadFitsAControlFrameAndStaysUtf8) {
  EXPECT_EQ(close_payload({0, "ignored"}), "");
  EXPECT_EQ(close_payload({1000, ""}), "\x03\xe8");
  EXPECT_EQ(close_payload({4001, "bye"}), "\x0f\xa1" "bye");

  struct Case {
    std::string reason;
    std::size_t kept;  // bytes of the reason kept
  } cases[] = {
      {std::string(123, 'a'), 123},
      {std::string(124, 'a'), 123},
      {std::string(400, 'a'), 123},
      {std::string(122, 'a') + "\xc3\xa9", 122},            // é would end at 124
      {std::string(121, 'a') + "\xc3\xa9", 123},            // é ends exactly at 123
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xc3\xa9"; return s; }(), 122},
      {[] { std::string s; for (int i = 0; i < 50; ++i) s += "\xe2\x82\xac"; return s; }(), 123},
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\xf0\x9f\x99\x82"; return s; }(), 120},
      {std::string(120, 'a') + "\xf0\x9f\x99\x82", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reason));
    const std::string payload = close_payload({1001, c.reason});
    EXPECT_LE(payload.size(), kMaxControlPayload);
    const auto back = parse_close(as_bytes(payload));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->code, 1001);
    EXPECT_EQ(back->reason, c.reason.substr(0, c.kept));
  }
}

}  // namespace
}  // namespace kiv
