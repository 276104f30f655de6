/*
 * Decodes strictly, throwing std::invalid_argument on malformed text, and encodes in lowercase;
 * the fixed-size decoder builds on the vector one.
 */
#pragma once
// Hex text to bytes and back, for tests that compare against published vectors.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out;
  // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167. The even length keeps i + 1 in
  // range.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // Two digits per byte, leading zero kept: 7 gives "07".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <class Array>
Array from_hex_array(std::string_view hex) {
  auto v = from_hex(hex);
  Array a{};
  // Must precede the copy: longer input would overrun the array, shorter input would leave
  // trailing zeros.
  if (v.size() != a.size()) throw std::invalid_argument("hex length does not match");
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

}  // namespace kiv::test
