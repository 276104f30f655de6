#pragma once
// Text forms of keys and identifiers: 32-byte keys as standard base64 with
// padding (44 characters), routing ids as lower-case base32 without padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/x25519.hpp"

namespace kiv {

// RFC 4648 base64, standard alphabet, "=" padding, of any bytes.
std::string base64(std::span<const std::uint8_t> bytes);

// base64 of a key: always 44 characters.
std::string encode_key(const Key32& key);

// Strict inverse of encode_key: padding required, no white space, unused low
// bits zero, exactly 32 bytes. Any failure: "invalid 32-byte base64 key".
Result<Key32> decode_key(std::string_view text);

// RFC 4648 base32 in lower case without padding (16 bytes → 26 characters).
std::string base32_lower(std::span<const std::uint8_t> bytes);

}  // namespace kiv
