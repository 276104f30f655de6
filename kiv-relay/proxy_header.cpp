/*
 * Reads a PROXY header in two steps: the first 16 bytes give the whole size, then exactly that
 * many bytes are parsed for the client's address and port. The parser runs the size step again
 * itself, so it relies on no earlier check by its caller. LOCAL and unspecified headers return
 * early without a source, and neither their address block nor their extensions are looked at.
 */
#include "proxy_header.hpp"

#include <algorithm>
#include <array>

namespace kiv::relay {

namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion = 2;
enum Command : std::uint8_t { kLocal = 0, kProxy = 1 };
enum Family : std::uint8_t { kUnspec = 0, kInet = 1, kInet6 = 2, kUnix = 3 };
enum Transport : std::uint8_t { kStream = 1, kDgram = 2 };
// Address block sizes: source and destination address, then both ports.
constexpr std::size_t kInetBlock = 4 + 4 + 2 + 2;
constexpr std::size_t kInet6Block = 16 + 16 + 2 + 2;
// Extensions: type (1 byte) and a 16-bit length, then the value.
constexpr std::size_t kExtensionHead = 3;

// The caller must know that `at + 1` is inside the span, as indexing does not check it. Bytes 0x01
// 0xBB give 443.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The extensions must fill the rest exactly, each one within it.
Status check_extensions(std::span<const std::uint8_t> rest) {
  while (!rest.empty()) {
    if (rest.size() < kExtensionHead) return make_error("malformed PROXY header extension");
    const std::size_t length = be16(rest, 1);
    // The size check above keeps this subtraction from wrapping. An extension of length 0 still
    // moves on by its 3-byte head, so the loop ends.
    if (length > rest.size() - kExtensionHead) return make_error("malformed PROXY header extension");
    rest = rest.subspan(kExtensionHead + length);
  }
  return Ok{};
}

}  // namespace

Result<std::size_t> proxy_header_size(std::span<const std::uint8_t> fixed) {
  // The size is tested first, so the comparison and the reads up to byte 15 stay within the span.
  if (fixed.size() < kProxyHeaderFixedSize || !std::equal(kSignature.begin(), kSignature.end(), fixed.begin()))
    return make_error("not a PROXY protocol v2 header");
  const int version = fixed[12] >> 4;
  if (version != kVersion) return make_error("unsupported PROXY protocol version {}", version);
  const int command = fixed[12] & 0x0F;
  if (command != kLocal && command != kProxy) return make_error("unknown PROXY command {}", command);
  // The length field leaves out the fixed part: an IPv4 header without extensions announces 12 and
  // is 28 bytes long.
  const std::size_t size = kProxyHeaderFixedSize + be16(fixed, 14);
  if (size > kProxyHeaderMaxSize)
    return make_error("PROXY header of {} bytes is longer than the {} accepted", size, kProxyHeaderMaxSize);
  return size;
}

Result<ProxyHeader> parse_proxy_header(std::span<const std::uint8_t> bytes) {
  KIV_TRY(std::size_t size, proxy_header_size(bytes));
  if (bytes.size() != size) return make_error("PROXY header is {} bytes, not the {} it announces", bytes.size(), size);
  ProxyHeader header;
  // The balancer's own connection: its address block, if any, says nothing
  // about a client.
  if ((bytes[12] & 0x0F) == kLocal) return header;

  const int family = bytes[13] >> 4;
  const int transport = bytes[13] & 0x0F;
  const auto block = bytes.subspan(kProxyHeaderFixedSize);
  std::size_t block_size = 0;
  switch (family) {
    case kUnspec:
      return header;
    case kInet:
      block_size = kInetBlock;
      break;
    case kInet6:
      block_size = kInet6Block;
      break;
    case kUnix:
      return make_error("PROXY header names a unix socket, not a network client");
    default:
      return make_error("unknown PROXY address family {}", family);
  }
  // Tested after the family, so an unspecified family is accepted with any transport.
  if (transport != kStream)
    return make_error("PROXY header for transport {}, not a stream", transport);
  // A longer block is fine, as what follows the addresses is taken as extensions.
  if (block.size() < block_size) return make_error("PROXY address block too short");
  if (family == kInet) {
    boost::asio::ip::address_v4::bytes_type a;
    std::copy_n(block.begin(), a.size(), a.begin());
    header.source = boost::asio::ip::address_v4(a);
    // The source port follows both addresses: offset 8 after two of 4 bytes, 32 after two of 16
    // for IPv6.
    header.source_port = be16(block, 8);
  } else {
    boost::asio::ip::address_v6::bytes_type a;
    std::copy_n(block.begin(), a.size(), a.begin());
    header.source = boost::asio::ip::address_v6(a);
    header.source_port = be16(block, 32);
  }
  // A bad extension fails the whole header, even though the address has already been read.
  KIV_CHECK(check_extensions(block.subspan(block_size)));
  return header;
}

}  // namespace kiv::relay
