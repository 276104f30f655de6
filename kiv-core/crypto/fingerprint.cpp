/*
 * Shortens a public key to a readable fingerprint; the overload for encoded text decodes it and
 * passes the raw key on, so both forms of a key give the same result.
 */
#include "crypto/fingerprint.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "crypto/keycodec.hpp"

namespace kiv {

std::string key_fingerprint(const Key32& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  return fmt::format("{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3], digest[4],
                     digest[5]);
}

std::string key_fingerprint(std::string_view encoded_key) {
  auto key = decode_key(encoded_key);
  if (!key) return "invalid-key";
  return key_fingerprint(*key);
}

}  // namespace kiv
