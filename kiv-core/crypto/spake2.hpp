#pragma once
// Symmetric SPAKE2 over the Ed25519 group (libsodium), as the pairing exchange
// uses it: w = HKDF-SHA256(password, info "SPAKE2 pw", 48 bytes) mod l, message
// 0x53 || x·B + w·S, key = SHA-256(SHA-256(password) || SHA-256(identity) ||
// both points in ascending order || x·(Y − w·S)).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/x25519.hpp"

namespace kiv::spake2 {

inline constexpr std::size_t kMessageSize = 33;
inline constexpr std::uint8_t kSymmetricSide = 0x53;  // 'S'
inline constexpr std::string_view kIdentity = "kiv/1/pair";

using Message = std::array<std::uint8_t, kMessageSize>;
using Random = std::array<std::uint8_t, 64>;

// The password scalar w, 32 bytes little-endian.
Key32 password_scalar(std::span<const std::uint8_t> password);

// One side of one exchange. Secrets are wiped when it is dropped.
class Spake2 {
 public:
  // Fresh secret scalar from the system's secure random source.
  static Spake2 start(std::span<const std::uint8_t> password);
  // The secret scalar from the given 64 bytes (little-endian, reduced mod l).
  static Spake2 start_with_random(std::span<const std::uint8_t> password, const Random& random);

  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  Spake2(Spake2&&) = default;
  ~Spake2();

  const Message& message() const { return message_; }
  // The shared key from the peer's message; WrongCode if it has another
  // length or side byte, or its point is not a valid prime-order point.
  Result<Key32> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  Spake2() = default;
  Key32 x_{};              // own secret scalar
  Key32 w_{};              // password scalar
  Key32 password_hash_{};  // SHA-256 of the password
  Message message_{};
};

}  // namespace kiv::spake2
