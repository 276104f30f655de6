/*
 * Turns a pair of transport keys into authenticated message encryption, and runs the two-message
 * handshake that produces those keys. The handshake drives a HandshakeState over the channel, one
 * side sending first and the other answering, and ends in a NoiseSession. Its sender and receiver
 * share one constant key record, while each keeps its own counter and cipher context. The counter
 * is the nonce and is not sent with the message, so the receiver has to see messages in the order
 * they were sealed, with none missing.
 */
#include "crypto/noise.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "crypto/noise_protocol.hpp"

namespace kiv::noise {

// Held by both halves through a shared_ptr to const, so the keys are wiped when the last half lets
// go of it.
struct TransportState {
  bool initiator;
  Key32 initiator_to_responder;
  Key32 responder_to_initiator;

  ~TransportState() {
    sodium_memzero(initiator_to_responder.data(), initiator_to_responder.size());
    sodium_memzero(responder_to_initiator.data(), responder_to_initiator.size());
  }
  // The two roles pick opposite keys: what the initiator sends with, the responder receives with.
  // Swapping one of these without the other breaks every message.
  const Key32& send_key() const { return initiator ? initiator_to_responder : responder_to_initiator; }
  const Key32& receive_key() const { return initiator ? responder_to_initiator : initiator_to_responder; }
};

// Keyed once; each message then only sets a new nonce, which skips the key
// schedule and any algorithm lookup on the hot path.
struct AeadContext {
  EVP_CIPHER_CTX* evp;
};

void AeadContextFree::operator()(AeadContext* ctx) const {
  EVP_CIPHER_CTX_free(ctx->evp);  // also wipes the key schedule
  delete ctx;
}

namespace {

// The key is set without a nonce, which each message supplies later. The context is owned before
// the init call, so a failed init frees it on return; clearing the error queue keeps a stale
// OpenSSL error from showing up in a later, unrelated call.
AeadContextPtr keyed_context(const Key32& key, bool encrypt) {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (!evp) return nullptr;
  AeadContextPtr ctx(new AeadContext{evp});
  if (EVP_CipherInit_ex(evp, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Four zero bytes, then the counter with its lowest byte first: n = 258 (0x0102) gives 00 00 00 00
// 02 01 00 00 00 00 00 00.
void noise_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

NoiseSession make_session(bool initiator, const Key32& initiator_to_responder, const Key32& responder_to_initiator) {
  // The temporary is copied into the shared object, and its destructor then wipes the keys it
  // held.
  auto state = std::make_shared<const TransportState>(
      TransportState{initiator, initiator_to_responder, responder_to_initiator});
  return NoiseSession{NoiseSender{state, 0, nullptr}, NoiseReceiver{state, 0, nullptr}};
}

Result<Bytes> NoiseSender::encrypt(std::span<const std::uint8_t> plaintext) {
  // Checked before the allocation, so an oversized message costs no memory; seal repeats the check
  // for callers that come to it directly.
  if (plaintext.size() > kMaxPlaintext) return make_error("plaintext too large");
  UniqueBytes out(plaintext.size() + kTagSize);
  KIV_CHECK(seal(plaintext, out.span()));
  return std::move(out).freeze();
}

Status NoiseSender::seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  // What a failure leaves in `out` is zeros, never a part of the message.
  auto failed = [out](std::string_view why) {
    sodium_memzero(out.data(), out.size());
    return make_error("{}", why);
  };
  if (plaintext.size() > kMaxPlaintext) return failed("plaintext too large");
  if (out.size() != plaintext.size() + kTagSize) return failed("noise: output is not plaintext + tag");
  // The highest counter value is never used as a nonce, so the increment below cannot wrap to 0
  // and repeat one.
  if (counter == UINT64_MAX) return failed("noise: nonce exhausted");
  // A failed setup leaves ctx null, so the next call tries again.
  if (!ctx) ctx = keyed_context(state->send_key(), true);
  if (!ctx) return failed("noise: cipher setup failed");

  std::uint8_t iv[12];
  noise_nonce(counter, iv);
  EVP_CIPHER_CTX* evp = ctx->evp;
  const int n = static_cast<int>(plaintext.size());
  int len = 0;
  bool ok = EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv) == 1;
  // An empty message skips this step and comes out as the 16-byte tag alone.
  if (ok && n) ok = EVP_EncryptUpdate(evp, out.data(), &len, plaintext.data(), n) == 1;
  // The stream cipher has no bytes left to write here; the call completes the tag, which the next
  // line stores right after the ciphertext.
  if (ok) ok = EVP_EncryptFinal_ex(evp, out.data() + n, &len) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out.data() + n) == 1;
  if (!ok) {
    ERR_clear_error();
    return failed("noise: encryption failed");
  }
  // Moves only once the whole message is sealed, which keeps sender and receiver in step after a
  // failure.
  ++counter;
  return Ok{};
}

Result<Bytes> NoiseReceiver::decrypt(std::span<const std::uint8_t> ciphertext) {
  // 16 bytes is the shortest message, a tag around empty plaintext. The upper bound also keeps the
  // int conversion below in range.
  if (ciphertext.size() < kTagSize || ciphertext.size() > kMaxMessage) return make_error("bad transport message length");
  if (counter == UINT64_MAX) return make_error("transport decrypt failed");
  if (!ctx) ctx = keyed_context(state->receive_key(), false);
  if (!ctx) return make_error("transport decrypt failed");

  const int n = static_cast<int>(ciphertext.size() - kTagSize);
  // Sized to the ciphertext as a whole and then cut to the plaintext, so the
  // caller gets exactly one allocation per message.
  UniqueBytes out(ciphertext.size());
  std::uint8_t iv[12];
  noise_nonce(counter, iv);
  EVP_CIPHER_CTX* evp = ctx->evp;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(evp, nullptr, nullptr, nullptr, iv) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                             const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1;
  if (ok && n) ok = EVP_DecryptUpdate(evp, out.data(), &len, ciphertext.data(), n) == 1;
  // The tag is compared here, against the value set above. Until this succeeds, the bytes in out
  // are unverified.
  if (ok) ok = EVP_DecryptFinal_ex(evp, out.data() + n, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    sodium_memzero(out.data(), out.size());  // unauthenticated plaintext never leaves
    return make_error("transport decrypt failed");
  }
  // A rejected message leaves the counter alone, so a forged one does not stop the next genuine
  // one from decrypting.
  ++counter;
  out.truncate(static_cast<std::size_t>(n));
  return std::move(out).freeze();
}

namespace {

// Marks failures of the local handshake steps, as distinct from session_rejected_error for a bad
// message from the peer.
Error engine_error(const Error& e) { return make_error("noise: {}", e.chain()); }

}  // namespace

boost::asio::awaitable<Result<NoiseSession>> handshake(MessageChannel& channel, const Key32& local_private,
                                                       const Key32& remote_public, bool initiator) {
  if (!initiator) {
    KIV_CO_TRY(Bytes message1, co_await channel.recv_message());
    auto state = HandshakeState::create(false, as_bytes(kPrologue), local_private, remote_public);
    if (!state) co_return engine_error(state.error());
    // Whatever goes wrong with the peer's message (length, tag, key), the
    // answer is the same and nothing is sent back.
    if (!state->read_message(message1.span())) co_return session_rejected_error();
    auto message2 = state->write_message({});
    if (!message2) co_return engine_error(message2.error());
    // The session is built before message 2 goes out, so a failure here sends nothing to the
    // initiator.
    auto session = std::move(*state).into_session();
    if (!session) co_return engine_error(session.error());
    KIV_CO_CHECK(co_await channel.send_message(Bytes::adopt(std::move(*message2))));
    co_return std::move(*session);
  }

  // The initiator mirrors the order above: write, send, receive, read. The state lives across both
  // waits because reading message 2 depends on what writing message 1 mixed in.
  auto state = HandshakeState::create(true, as_bytes(kPrologue), local_private, remote_public);
  if (!state) co_return engine_error(state.error());
  auto message1 = state->write_message({});
  if (!message1) co_return engine_error(message1.error());
  KIV_CO_CHECK(co_await channel.send_message(Bytes::adopt(std::move(*message1))));
  KIV_CO_TRY(Bytes message2, co_await channel.recv_message());
  if (!state->read_message(message2.span())) co_return session_rejected_error();
  auto session = std::move(*state).into_session();
  if (!session) co_return engine_error(session.error());
  co_return std::move(*session);
}

}  // namespace kiv::noise
