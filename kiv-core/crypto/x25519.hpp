#pragma once
// X25519 key pairs and Diffie-Hellman on OpenSSL. Private keys come from the
// system's secure random source.

#include <array>
#include <cstdint>

#include "base/error.hpp"

namespace kiv {

using Key32 = std::array<std::uint8_t, 32>;

struct KeyPair {
  Key32 private_key;
  Key32 public_key;
};

Result<KeyPair> generate_keypair();
Result<Key32> x25519_public(const Key32& private_key);
// Shared secret; fails for low-order peer points (all-zero output).
Result<Key32> x25519(const Key32& private_key, const Key32& peer_public);

}  // namespace kiv
