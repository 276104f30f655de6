#pragma once
// Noise_KK_25519_ChaChaPoly_BLAKE2s sessions between host and client. The
// handshake runs over any MessageChannel; the finished session splits into a
// send half and a receive half that share one immutable transport state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/message_channel.hpp"
#include "crypto/x25519.hpp"

namespace kiv::noise {

inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;  // 65519

struct TransportState;  // the two cipher states after Split(), and the role

// A cipher context keyed once for one half; each half owns its own, so the
// halves never share mutable state and may run on different threads.
struct AeadContext;
struct AeadContextFree {
  void operator()(AeadContext* ctx) const;
};
using AeadContextPtr = std::unique_ptr<AeadContext, AeadContextFree>;

// Halves are move-only: a copy would reuse nonces.
struct NoiseSender {
  std::shared_ptr<const TransportState> state;
  std::uint64_t counter = 0;
  AeadContextPtr ctx;  // created on first use
  // One allocation of exactly plaintext + 16 bytes. Counter unchanged on failure.
  Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext);
  // The same message written into `out`, which holds exactly plaintext + 16
  // bytes: for a caller that has the place where the message goes.
  Status seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
};

struct NoiseReceiver {
  std::shared_ptr<const TransportState> state;
  std::uint64_t counter = 0;
  AeadContextPtr ctx;  // created on first use
  // Counter unchanged on failure.
  Result<Bytes> decrypt(std::span<const std::uint8_t> ciphertext);
};

struct NoiseSession {
  NoiseSender sender;
  NoiseReceiver receiver;
};

// Responder (initiator = false) waits for message 1; initiator sends it. Any
// failure to process the peer's message is SessionRejected, and nothing is
// sent back then. No time limit of its own.
boost::asio::awaitable<Result<NoiseSession>> handshake(MessageChannel& channel, const Key32& local_private,
                                                       const Key32& remote_public, bool initiator);

}  // namespace kiv::noise
