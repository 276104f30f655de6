/*
 * Implements the handshake as three layers. HandshakeState decides whose turn it is and which
 * Diffie-Hellman results to mix, SymmetricState folds them into the chaining key ck and the
 * transcript hash h, and CipherState encrypts with the current key and counter. create() hashes
 * the prologue and static keys, then one write and one read per side complete the exchange and
 * into_session() derives the transport keys. Both sides must mix the same values in the same
 * order, or the next tag check fails. A failed read or write can leave the state partly mixed, so
 * the object must then be dropped.
 */
#include "crypto/noise_protocol.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstring>
#include <initializer_list>
#include <memory>

namespace kiv::noise {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the parts in turn as if they were joined, without building a joined buffer.
Hash blake2s(std::initializer_list<ByteSpan> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Hash out{};
  unsigned int len = 0;
  // Only fails on allocation failure inside OpenSSL, which we cannot recover from.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) std::abort();
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

// The message is gathered in a fixed buffer of 32 + 1 + 64 = 97 bytes and longer input aborts. The
// largest input hkdf2() builds itself is 33 bytes, a hash and one counter byte.
Hash hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  std::uint8_t data[kHashSize + 1 + 64];
  std::size_t n = 0;
  for (auto p : parts) {
    if (n + p.size() > sizeof data) std::abort();
    // split() passes an empty span with a null data pointer, which memcpy must not be given.
    if (!p.empty()) std::memcpy(data + n, p.data(), p.size());
    n += p.size();
  }
  Hash out{};
  unsigned int len = 0;
  if (!HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len) ||
      len != out.size())
    std::abort();
  sodium_memzero(data, sizeof data);
  return out;
}

// Noise's HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteSpan input_key_material) {
  // The extract step: the chaining key is the HMAC key and the new material is the message. The
  // two outputs are then expanded from temp.
  Hash temp = hmac_blake2s(chaining_key, {input_key_material});
  const std::uint8_t one = 1, two = 2;
  Hash out1 = hmac_blake2s(temp, {ByteSpan(&one, 1)});
  // The second output also covers the first, so the two must be computed in this order.
  Hash out2 = hmac_blake2s(temp, {out1, ByteSpan(&two, 1)});
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

void noise_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

Key32 to_key(const Hash& h) {
  Key32 k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

// Does both directions. When sealing, the tag is written after the body in out; when opening, it
// is read from the last 16 bytes of in. Opening needs at least 16 input bytes, or body would wrap;
// aead_open() checks that.
Status aead(bool seal, const Key32& key, std::uint64_t nonce, ByteSpan ad, ByteSpan in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::uint8_t iv[12];
  noise_nonce(nonce, iv);
  const std::size_t body = seal ? in.size() : in.size() - kTagSize;
  int len = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv, seal ? 1 : 0) == 1;
  if (ok && !seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                             const_cast<std::uint8_t*>(in.data() + body)) == 1;
  // A null output pointer tells OpenSSL that these bytes are associated data: covered by the tag
  // but not encrypted.
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && body) ok = EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(body)) == 1;
  // When opening, a wrong tag is reported here, after out has been filled, so a caller must
  // discard out on error.
  if (ok) ok = EVP_CipherFinal_ex(ctx.get(), out + body, &len) == 1;
  if (ok && seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + body) == 1;
  if (!ok) {
    ERR_clear_error();
    return make_error(seal ? "encryption failed" : "decryption failed");
  }
  return Ok{};
}

}  // namespace

Status aead_seal(const Key32& key, std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, std::uint8_t* out) {
  return aead(true, key, nonce, ad, plaintext, out);
}

Status aead_open(const Key32& key, std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagSize) return make_error("decryption failed");
  return aead(false, key, nonce, ad, ciphertext, out);
}

// ---- CipherState

CipherState::~CipherState() {
  if (key) sodium_memzero(key->data(), key->size());
}

Result<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
  // HandshakeState does not reach this case, because it mixes at least one key before each
  // payload.
  if (!key) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  if (n == UINT64_MAX) return make_error("nonce exhausted");
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  KIV_CHECK(aead_seal(*key, n, ad, plaintext, out.data()));
  // Counts only successful operations, so both sides stay on the same nonce.
  ++n;
  return out;
}

Result<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
  if (!key) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
  if (n == UINT64_MAX) return make_error("nonce exhausted");
  // Must come before the subtraction that sizes the output.
  if (ciphertext.size() < kTagSize) return make_error("message too short");
  std::vector<std::uint8_t> out(ciphertext.size() - kTagSize);
  KIV_CHECK(aead_open(*key, n, ad, ciphertext, out.data()));
  ++n;
  return out;
}

// ---- SymmetricState

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name of up to 32 bytes is used directly and padded by the zeros h starts with; a longer one
  // is hashed. kProtocolName has 33 characters, so it takes the hashing branch.
  if (protocol_name.size() <= kHashSize) {
    std::memcpy(h.data(), protocol_name.data(), protocol_name.size());
  } else {
    h = blake2s({as_bytes(protocol_name)});
  }
  ck = h;
}

SymmetricState::~SymmetricState() { sodium_memzero(ck.data(), ck.size()); }

// Replaces both ck and the cipher key. The counter can restart at 0 because the key is new, so no
// key and nonce pair repeats.
void SymmetricState::mix_key(ByteSpan input_key_material) {
  auto [new_ck, temp_k] = hkdf2(ck, input_key_material);
  ck = new_ck;
  cipher.key = to_key(temp_k);
  cipher.n = 0;
  sodium_memzero(new_ck.data(), new_ck.size());
  sodium_memzero(temp_k.data(), temp_k.size());
}

// The old hash goes in first, so h depends on everything mixed so far and on its order.
void SymmetricState::mix_hash(ByteSpan data) { h = blake2s({h, data}); }

// The associated data is h as it stood before this message, which ties the ciphertext to the whole
// transcript. The ciphertext, not the plaintext, is mixed in afterwards.
Result<std::vector<std::uint8_t>> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
  KIV_TRY(auto ciphertext, cipher.encrypt_with_ad(h, plaintext));
  mix_hash(ciphertext);
  return ciphertext;
}

Result<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
  KIV_TRY(auto plaintext, cipher.decrypt_with_ad(h, ciphertext));
  // Mixes the received ciphertext, just as the sender did, so both transcripts stay equal. It is
  // reached only if the tag was right.
  mix_hash(ciphertext);
  return plaintext;
}

std::pair<Key32, Key32> SymmetricState::split() const {
  // Both sides hold the same ck here and so get the same two keys in the same order, whatever
  // their role.
  auto [k1, k2] = hkdf2(ck, {});
  std::pair<Key32, Key32> keys{to_key(k1), to_key(k2)};
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return keys;
}

// ---- HandshakeState

Result<HandshakeState> HandshakeState::create(bool initiator, ByteSpan prologue, const Key32& local_private,
                                              const Key32& remote_public, std::optional<Key32> fixed_ephemeral) {
  KeyPair local{local_private, {}};
  // The public key is derived rather than asked for, so it cannot disagree with the private key.
  auto pub = x25519_public(local_private);
  if (!pub) return std::move(pub).error();
  local.public_key = *pub;
  HandshakeState hs(initiator, local, remote_public, fixed_ephemeral);
  sodium_memzero(local.private_key.data(), local.private_key.size());
  // Both sides must pass the same prologue. A difference shows up only later, as a failed tag on
  // message 1.
  hs.symmetric_.mix_hash(prologue);
  // Pre-messages: the initiator's static key first, then the responder's.
  if (initiator) {
    hs.symmetric_.mix_hash(hs.s_.public_key);
    hs.symmetric_.mix_hash(hs.rs_);
  } else {
    // On the responder, rs_ is the initiator's key, so both sides hash the same two keys in the
    // same order.
    hs.symmetric_.mix_hash(hs.rs_);
    hs.symmetric_.mix_hash(hs.s_.public_key);
  }
  return hs;
}

HandshakeState::HandshakeState(bool initiator, const KeyPair& local_static, const Key32& remote_static,
                               std::optional<Key32> fixed_ephemeral)
    : initiator_(initiator),
      symmetric_(kProtocolName),
      s_(local_static),
      rs_(remote_static),
      fixed_ephemeral_(fixed_ephemeral) {}

// The chaining key and cipher key are wiped by the destructors of symmetric_ and its cipher.
HandshakeState::~HandshakeState() {
  sodium_memzero(s_.private_key.data(), s_.private_key.size());
  sodium_memzero(e_.private_key.data(), e_.private_key.size());
  if (fixed_ephemeral_) sodium_memzero(fixed_ephemeral_->data(), fixed_ephemeral_->size());
}

// The shared secret goes straight into the key chain and is then wiped. If the exchange itself
// fails, symmetric_ is unchanged.
Status HandshakeState::mix_dh(const Key32& private_key, const Key32& public_key) {
  auto shared = x25519(private_key, public_key);
  if (!shared) return std::move(shared).error();
  symmetric_.mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return Ok{};
}

Result<std::vector<std::uint8_t>> HandshakeState::write_message(ByteSpan payload) {
  // The initiator writes message 1, the responder message 2.
  const bool my_turn = (step_ == 0 && initiator_) || (step_ == 1 && !initiator_);
  if (!my_turn) return make_error("not this side's turn to write");
  if (fixed_ephemeral_) {
    e_.private_key = *fixed_ephemeral_;
    auto pub = x25519_public(e_.private_key);
    if (!pub) return std::move(pub).error();
    e_.public_key = *pub;
  } else {
    KIV_TRY(e_, generate_keypair());
  }
  // The ephemeral key travels unencrypted, but hashing it makes the payload's tag cover it.
  symmetric_.mix_hash(e_.public_key);
  std::vector<std::uint8_t> out(e_.public_key.begin(), e_.public_key.end());
  if (step_ == 0) {
    KIV_CHECK(mix_dh(e_.private_key, rs_));  // es
    KIV_CHECK(mix_dh(s_.private_key, rs_));  // ss
  } else {
    KIV_CHECK(mix_dh(e_.private_key, re_));  // ee
    // Named from the initiator's side: its static key with the responder's ephemeral key. The
    // responder writes this message, so it uses its own ephemeral private key and rs_.
    KIV_CHECK(mix_dh(e_.private_key, rs_));  // se
  }
  KIV_TRY(auto body, symmetric_.encrypt_and_hash(payload));
  // With 48 bytes of overhead, the largest payload is 65487 bytes.
  if (out.size() + body.size() > kMaxMessage) return make_error("message too large");
  out.insert(out.end(), body.begin(), body.end());
  ++step_;
  return out;
}

Result<std::vector<std::uint8_t>> HandshakeState::read_message(ByteSpan message) {
  const bool my_turn = (step_ == 0 && !initiator_) || (step_ == 1 && initiator_);
  if (!my_turn) return make_error("not this side's turn to read");
  if (message.size() > kMaxMessage) return make_error("message too large");
  // At least 32 + 16 = 48 bytes, the size of a message with an empty payload.
  if (message.size() < re_.size() + kTagSize) return make_error("message too short");
  std::memcpy(re_.data(), message.data(), re_.size());
  symmetric_.mix_hash(re_);
  if (step_ == 0) {
    // Same result as the initiator's e_ private key with rs_ in write_message(), reached from the
    // other key pair.
    KIV_CHECK(mix_dh(s_.private_key, re_));  // es
    KIV_CHECK(mix_dh(s_.private_key, rs_));  // ss
  } else {
    KIV_CHECK(mix_dh(e_.private_key, re_));  // ee
    KIV_CHECK(mix_dh(s_.private_key, re_));  // se
  }
  // The first check that the peer holds the expected keys: re_ was taken unverified, and any wrong
  // key makes this decryption fail.
  KIV_TRY(auto payload, symmetric_.decrypt_and_hash(message.subspan(re_.size())));
  ++step_;
  return payload;
}

Result<NoiseSession> HandshakeState::into_session() && {
  if (!finished()) return make_error("handshake not finished");
  // make_session() copies the keys into the shared transport state, so the local copies can be
  // wiped right after it.
  auto [k1, k2] = symmetric_.split();
  NoiseSession session = make_session(initiator_, k1, k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return session;
}

}  // namespace kiv::noise
