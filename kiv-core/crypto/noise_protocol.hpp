#pragma once
// The Noise Protocol Framework pieces behind kiv::noise, for
// Noise_KK_25519_ChaChaPoly_BLAKE2s only: CipherState, SymmetricState and the
// KK HandshakeState. Exposed so that tests can run the handshake with fixed
// ephemeral keys; product code goes through noise.hpp and never injects one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "crypto/noise.hpp"
#include "crypto/x25519.hpp"

namespace kiv::noise {

inline constexpr std::string_view kProtocolName = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kPrologue = "kiv/1/session";
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kHandshakeMessageSize = 48;  // ephemeral key + tag of an empty payload

using Hash = std::array<std::uint8_t, kHashSize>;

// One-shot ChaCha20-Poly1305 with the Noise nonce (4 zero bytes, then the
// 64-bit counter little-endian). `out` must hold plaintext + 16 bytes.
Status aead_seal(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                 std::span<const std::uint8_t> plaintext, std::uint8_t* out);
// `out` must hold ciphertext - 16 bytes; fails on a bad tag.
Status aead_open(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                 std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

struct CipherState {
  std::optional<Key32> key;  // empty until the first MixKey
  std::uint64_t n = 0;

  ~CipherState();
  // Without a key these copy the input unchanged. Nonce 2^64-1 is reserved.
  Result<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> ciphertext);
};

struct SymmetricState {
  CipherState cipher;
  Hash ck{};
  Hash h{};

  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  Result<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  // The two transport keys: initiator-to-responder, responder-to-initiator.
  std::pair<Key32, Key32> split() const;
};

// The transport halves over the two keys of Split(): `initiator_to_responder`
// and `responder_to_initiator`, counters at 0.
NoiseSession make_session(bool initiator, const Key32& initiator_to_responder, const Key32& responder_to_initiator);

// The KK pattern: both static keys are known in advance.
//   -> s   <- s   (pre-messages)
//   -> e, es, ss
//   <- e, ee, se
class HandshakeState {
 public:
  // `fixed_ephemeral` is the test seam for reproducing published vectors.
  static Result<HandshakeState> create(bool initiator, std::span<const std::uint8_t> prologue,
                                       const Key32& local_private, const Key32& remote_public,
                                       std::optional<Key32> fixed_ephemeral = std::nullopt);
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;
  ~HandshakeState();

  // Next own message with `payload` encrypted into it.
  Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
  // Processes the peer's next message and returns its payload.
  Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

  bool finished() const { return step_ == 2; }
  const Hash& handshake_hash() const { return symmetric_.h; }
  // Transport halves of the finished handshake ("handshake not finished" before).
  Result<NoiseSession> into_session() &&;

 private:
  HandshakeState(bool initiator, const KeyPair& local_static, const Key32& remote_static,
                 std::optional<Key32> fixed_ephemeral);
  Status mix_dh(const Key32& private_key, const Key32& public_key);

  bool initiator_;
  int step_ = 0;  // messages processed so far
  SymmetricState symmetric_;
  KeyPair s_;
  Key32 rs_;
  std::optional<Key32> fixed_ephemeral_;
  KeyPair e_{};
  Key32 re_{};
};

}  // namespace kiv::noise
