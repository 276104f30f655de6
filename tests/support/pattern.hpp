#pragma once
// Test payloads: `size` bytes of every value, in an order that differs with
// `seed` and along the payload, so that a byte lost, doubled, moved or
// unmasked shows, and so does a message swapped for another.

#include <cstddef>
#include <string>

namespace kiv::test {

inline std::string pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 11)) & 0xff);
  return s;
}

}  // namespace kiv::test
