// decode_key is strict: whatever it accepts encodes back to the same text.
#include "fuzz_check.hpp"
#include "crypto/keycodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  auto key = decode_key(text);
  if (key) {
    FUZZ_CHECK(encode_key(*key) == text);
  } else {
    FUZZ_CHECK(key.error().chain().find("invalid 32-byte base64 key") != std::string::npos);
  }
  return 0;
}
