#pragma once
// The pairing exchange: SPAKE2 over the pairing code, then each side sends its
// sealed record (role, device name, long-term public key). Written for either
// role; a wrong code and a tampered exchange both end in WrongCode.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/message_channel.hpp"
#include "crypto/x25519.hpp"
#include "net/relay_protocol.hpp"

namespace kiv::pairing {

enum class Role { host, client };
std::string_view role_name(Role role);  // "host" / "client"

inline constexpr std::string_view kKeySalt = "kiv/1";
using relay_protocol::kRoutingIdLength;

// Never stored; wiped when dropped.
struct PairingKeys {
  Key32 send_key{};
  Key32 receive_key{};
  std::string routing_id;  // 26 characters of a-z and 2-7
  ~PairingKeys();
};

// What the exchange hands to the pair command.
struct PairedPeer {
  std::string name;
  std::string routing_id;
  Key32 static_pub{};
};

// What the peer's record says about it.
struct PeerRecord {
  std::string name;
  Key32 static_pub{};
};

PairingKeys derive_pairing_keys(const Key32& spake2_key, Role own_role);

// Compact JSON: {"v":1,"role":…,"name":…,"static_pub":…}.
std::string record_json(Role role, std::string_view name, const Key32& static_pub);

// ChaCha20-Poly1305 under `send_key`, nonce of 12 zero bytes: each key seals
// exactly one record, so the nonce never repeats under a key.
Result<Bytes> seal_record(std::string_view record_text, const Key32& send_key);
// Every failure is WrongCode.
Result<PeerRecord> open_record(std::span<const std::uint8_t> sealed, const Key32& receive_key, Role own_role);

// Runs the whole exchange on `channel` (which it neither opens nor closes).
// `code`, `own_name` and `own_static_pub` must stay alive until it completes.
boost::asio::awaitable<Result<PairedPeer>> pair_exchange(MessageChannel& channel, std::string_view code,
                                                         std::string_view own_name, const Key32& own_static_pub,
                                                         Role role);

}  // namespace kiv::pairing
