#include "crypto/keycodec.hpp"

#include <sodium.h>

namespace kiv {

namespace {
constexpr size_t kKeyTextLength = 44;  // 4 * ceil(32 / 3)
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

std::string encode_key(const Key32& key) { return base64(key); }

Result<Key32> decode_key(std::string_view text) {
  // libsodium's decoder with no ignore set and no end pointer rejects white
  // space, missing or extra padding, non-zero unused bits and trailing text,
  // and the length check pins the result to exactly 32 bytes. It does let
  // some bytes above 0x7f through as digits, so the result must also encode
  // back to the very same text: only the one canonical form is accepted.
  Key32 key{};
  size_t len = 0;
  if (text.size() != kKeyTextLength ||
      sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size() || encode_key(key) != text)
    return make_error("invalid 32-byte base64 key");
  return key;
}

std::string base32_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1F];
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

}  // namespace kiv
