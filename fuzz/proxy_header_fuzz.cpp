// The PROXY v2 header parser on arbitrary bytes: the size read from the fixed
// part stays within bounds, only a header of exactly that size parses, and a
// client address comes only from a PROXY command with the bytes of its
// address block.
#include <algorithm>

#include "fuzz_check.hpp"
#include "proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::relay;
  const auto bytes = kiv::fuzz::as_span(data, size);
  const auto announced = proxy_header_size(bytes.first(std::min(size, kProxyHeaderFixedSize)));
  const auto parsed = parse_proxy_header(bytes);
  if (!announced) {
    FUZZ_CHECK(!parsed);
    return 0;
  }
  FUZZ_CHECK(*announced >= kProxyHeaderFixedSize && *announced <= kProxyHeaderMaxSize);
  if (!parsed) return 0;
  FUZZ_CHECK(*announced == size);
  // One byte short is never a header.
  FUZZ_CHECK(!parse_proxy_header(bytes.first(size - 1)));

  const int command = data[12] & 0x0F;
  const int family = data[13] >> 4;
  if (!parsed->source) {
    FUZZ_CHECK(command == 0 || family == 0);
    return 0;
  }
  FUZZ_CHECK(command == 1 && (family == 1 || family == 2));
  const auto& source = *parsed->source;
  const std::size_t length = family == 1 ? 4 : 16;
  const std::size_t port_at = kProxyHeaderFixedSize + 2 * length;
  FUZZ_CHECK(source.is_v4() == (family == 1));
  if (source.is_v4()) {
    const auto raw = source.to_v4().to_bytes();
    FUZZ_CHECK(std::equal(raw.begin(), raw.end(), data + kProxyHeaderFixedSize));
  } else {
    const auto raw = source.to_v6().to_bytes();
    FUZZ_CHECK(std::equal(raw.begin(), raw.end(), data + kProxyHeaderFixedSize));
  }
  FUZZ_CHECK(parsed->source_port == (data[port_at] << 8 | data[port_at + 1]));
  return 0;
}
