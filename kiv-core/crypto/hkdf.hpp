#pragma once
// RFC 5869 HKDF with SHA-256 (OpenSSL's KDF).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv {

// An empty salt means the default salt of 32 zero bytes.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);

}  // namespace kiv
