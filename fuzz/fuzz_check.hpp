#pragma once
// Shared helpers of the fuzz targets: a property check that aborts with a
// message (so libFuzzer keeps the input as a crasher), and views of the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace kiv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_span(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Consumes the input front to back: small integers for choices, then slices.
struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    auto b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < rest.size() ? n : rest.size();
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  bool empty() const { return rest.empty(); }
};

}  // namespace kiv::fuzz
