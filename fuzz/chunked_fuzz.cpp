// decode_chunked over an arbitrary body: an error message, or a body no
// longer than the input; a body encoded in chunks decodes back to itself.
#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto body = decode_chunked(fuzz::as_span(data, size));
  if (!body) FUZZ_CHECK(!body.error().chain().empty());
  else FUZZ_CHECK(body->size() <= size);

  // Chunk the input with sizes taken from its own bytes, then decode.
  std::string chunked;
  std::size_t pos = 0, i = 0;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(size - pos, 1 + data[i++ % size] % 97);
    chunked += i % 2 ? fmt::format("{:x}\r\n", n) : fmt::format("{:X};ext=1\r\n", n);
    chunked.append(reinterpret_cast<const char*>(data) + pos, n);
    chunked += "\r\n";
    pos += n;
  }
  chunked += "0\r\nTrailer: x\r\n\r\n";
  auto round = decode_chunked(as_bytes(chunked));
  FUZZ_CHECK(round && round->view() == fuzz::as_text(data, size));
  return 0;
}
