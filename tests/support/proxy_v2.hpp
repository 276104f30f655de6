#pragma once
// PROXY protocol v2 headers for tests, built field by field so that a table
// of cases can change one field at a time.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::test {

struct ProxyV2 {
  std::uint8_t version_command = 0x21;   // version 2, PROXY
  std::uint8_t family_transport = 0x11;  // IPv4, stream
  std::string block;                     // address block and extensions, as sent
  std::optional<std::uint16_t> length;   // as announced; default: the size of `block`

  std::string bytes() const {
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    const auto n = length.value_or(static_cast<std::uint16_t>(block.size()));
    out += static_cast<char>(version_command);
    out += static_cast<char>(family_transport);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
    return out + block;
  }
};

inline std::string be16_text(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The address block for a connection from `source`:`port` to `dest`:443, both
// of the same family.
inline std::string proxy_address_block(std::string_view source, std::uint16_t port, std::string_view dest) {
  auto raw = [](std::string_view text) {
    auto a = boost::asio::ip::make_address(text);
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::string(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.end());
  };
  return raw(source) + raw(dest) + be16_text(port) + be16_text(443);
}

// A well-formed header naming `source`:`port` as the client.
inline std::string proxy_v2_from(std::string_view source, std::uint16_t port = 40000) {
  const bool v4 = boost::asio::ip::make_address(source).is_v4();
  ProxyV2 h;
  h.family_transport = v4 ? 0x11 : 0x21;
  h.block = proxy_address_block(source, port, v4 ? "127.0.0.1" : "::1");
  return h.bytes();
}

}  // namespace kiv::test
