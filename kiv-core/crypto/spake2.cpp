/*
 * Derives a shared 32-byte key from a password by a symmetric SPAKE2 exchange over Ed25519.
 * Starting picks a secret scalar x and builds a message that hides x·B behind a password-dependent
 * point. The two sides swap messages, and finish strips that point from the peer's, multiplies by
 * x and hashes the result with both messages. A well-formed message made with another password
 * does not fail here: it yields a different key, so a mismatch shows only when the keys are used
 * or compared.
 */
#include "crypto/spake2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/hkdf.hpp"
#include "crypto/secure_random.hpp"

namespace kiv::spake2 {
namespace {

// Compressed encoding of the symmetric-mode blinding point S.
constexpr std::array<std::uint8_t, 32> kPointS = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};


}  // namespace

Key32 password_scalar(std::span<const std::uint8_t> password) {
  // Reducing 384 bits to a scalar of about 252 leaves no noticeable bias.
  auto okm = hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), 48);
  // The 48 bytes are a big-endian number; libsodium reduces little-endian.
  std::uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  // The last derived byte becomes wide[0]; the 16 bytes not filled stay zero and are the high end
  // of the number.
  std::reverse_copy(okm.begin(), okm.end(), wide);
  Key32 w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(okm.data(), okm.size());
  return w;
}

Spake2 Spake2::start(std::span<const std::uint8_t> password) {
  ensure_secure_random();
  Random random;
  randombytes_buf(random.data(), random.size());
  Spake2 s = start_with_random(password, random);
  sodium_memzero(random.data(), random.size());
  return s;
}

// The same password and random bytes give the same message and keys, so the random bytes must not
// be reused.
Spake2 Spake2::start_with_random(std::span<const std::uint8_t> password, const Random& random) {
  ensure_secure_random();
  Spake2 s;
  std::uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES];
  std::memcpy(wide, random.data(), sizeof wide);
  crypto_core_ed25519_scalar_reduce(s.x_.data(), wide);
  sodium_memzero(wide, sizeof wide);
  s.w_ = password_scalar(password);
  // The hash is kept for finish, so the password itself need not be stored.
  crypto_hash_sha256(s.password_hash_.data(), password.data(), password.size());

  // X = x·B + w·S. The scalar multiplications fail only for a zero scalar
  // (probability 2^-252 for x; for w the product is the identity, still valid
  // as an addend), so the zero case is handled by leaving the term out.
  std::uint8_t xb[32], ws[32];
  if (crypto_scalarmult_ed25519_base_noclamp(xb, s.x_.data()) != 0) std::abort();
  s.message_[0] = kSymmetricSide;
  if (crypto_scalarmult_ed25519_noclamp(ws, s.w_.data(), kPointS.data()) == 0) {
    crypto_core_ed25519_add(s.message_.data() + 1, xb, ws);
  } else {
    std::memcpy(s.message_.data() + 1, xb, 32);
  }
  sodium_memzero(xb, sizeof xb);
  sodium_memzero(ws, sizeof ws);
  return s;
}

Spake2::~Spake2() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

// Changes nothing in the object. Malformed input of any kind gives the same wrong-code error.
Result<Key32> Spake2::finish(std::span<const std::uint8_t> peer_message) const {
  if (peer_message.size() != kMessageSize || peer_message[0] != kSymmetricSide) return wrong_code_error();
  const std::uint8_t* y = peer_message.data() + 1;
  // Refuses non-canonical encodings and points of small order or outside the main subgroup before
  // any secret touches them.
  if (!crypto_core_ed25519_is_valid_point(y)) return wrong_code_error();

  // K = x·(Y − w·S); the multiplication refuses the identity and points
  // outside the prime-order group.
  std::uint8_t ws[32], diff[32], k[32];
  bool ok = true;
  if (crypto_scalarmult_ed25519_noclamp(ws, w_.data(), kPointS.data()) == 0) {
    ok = crypto_core_ed25519_sub(diff, y, ws) == 0;
  } else {
    std::memcpy(diff, y, 32);
  }
  // Skipped when the subtraction failed; the wipes below run either way.
  ok = ok && crypto_scalarmult_ed25519_noclamp(k, x_.data(), diff) == 0;
  sodium_memzero(ws, sizeof ws);
  sodium_memzero(diff, sizeof diff);
  if (!ok) {
    sodium_memzero(k, sizeof k);
    return wrong_code_error();
  }

  std::uint8_t identity_hash[32];
  crypto_hash_sha256(identity_hash, reinterpret_cast<const std::uint8_t*>(kIdentity.data()), kIdentity.size());
  const std::uint8_t* own = message_.data() + 1;
  // Each side sees own and peer swapped, so the smaller encoding goes first. With points starting
  // 0x10 and 0x9a, both sides hash the 0x10 one first.
  const bool own_first = std::memcmp(own, y, 32) <= 0;
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  // Five fields of 32 bytes each, so no separators or lengths are needed. Both sides must keep
  // this order to get the same key.
  crypto_hash_sha256_update(&h, password_hash_.data(), password_hash_.size());
  crypto_hash_sha256_update(&h, identity_hash, sizeof identity_hash);
  crypto_hash_sha256_update(&h, own_first ? own : y, 32);
  crypto_hash_sha256_update(&h, own_first ? y : own, 32);
  crypto_hash_sha256_update(&h, k, sizeof k);
  Key32 key;
  crypto_hash_sha256_final(&h, key.data());
  sodium_memzero(&h, sizeof h);
  sodium_memzero(k, sizeof k);
  return key;
}

}  // namespace kiv::spake2
