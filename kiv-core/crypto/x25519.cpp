/*
 * Turns raw 32-byte arrays into OpenSSL key objects for the length of one call and copies the
 * result back out as plain bytes. Key generation draws a private key and derives its public half
 * through the same function callers can use alone. No state is kept between calls, and each
 * OpenSSL failure becomes an error value carrying the library's own reason.
 */
#include "crypto/x25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "crypto/secure_random.hpp"

namespace kiv {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Error openssl_error(const char* what) {
  // Takes the oldest queued entry, usually the root cause; clearing the rest keeps them out of a
  // later failure's message on this thread.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return make_error("{}: {}", what, buf);
}

}  // namespace

Result<Key32> x25519_public(const Key32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return openssl_error("x25519 private key");
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return openssl_error("x25519 public key");
  return pub;
}

Result<KeyPair> generate_keypair() {
  KeyPair kp{};
  ensure_secure_random();
  // Any 32 bytes will do, as X25519 clamps the scalar when it is used.
  randombytes_buf(kp.private_key.data(), kp.private_key.size());
  auto pub = x25519_public(kp.private_key);
  if (!pub) return std::move(pub).error();
  kp.public_key = *pub;
  return kp;
}

Result<Key32> x25519(const Key32& private_key, const Key32& peer_public) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!priv) return openssl_error("x25519 private key");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return openssl_error("x25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return openssl_error("x25519 derive");
  Key32 out{};
  size_t len = out.size();
  // `len` goes in as capacity and comes back as bytes written. A low-order peer point fails here,
  // not when loaded above.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return openssl_error("x25519 derive");
  return out;
}

}  // namespace kiv
