#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>

namespace kiv {

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // Fetched once: the algorithm object is immutable and safe to share.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) std::abort();  // OpenSSL without its default provider cannot run kiv at all
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) std::abort();  // allocation failure
  static const std::uint8_t zero_salt[32] = {};
  // OpenSSL takes the buffers as non-const void pointers but only reads them.
  auto ptr = [](std::span<const std::uint8_t> s) { return const_cast<std::uint8_t*>(s.data()); };
  std::span<const std::uint8_t> use_salt = salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt;
  static const std::uint8_t nothing = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(use_salt), use_salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? const_cast<std::uint8_t*>(&nothing) : ptr(ikm),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.empty() ? const_cast<std::uint8_t*>(&nothing) : ptr(info),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) std::abort();  // only for lengths beyond 255 blocks, which no caller asks for
  return out;
}

}  // namespace kiv
