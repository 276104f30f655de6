#pragma once
// What the relay and its peers (host and client) must agree on: endpoints,
// the relay's notice and close codes, the message size limit, the shape of a
// routing id and the keepalive timing. The relay serves these and the peers
// dial them, so both sides take them from here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::relay_protocol {

// POST issues a nameplate; the answer is a JSON object whose string member
// kNameplateMember holds it.
inline constexpr std::string_view kNameplatesPath = "/v1/nameplates";
inline constexpr std::string_view kNameplateMember = "nameplate";
// How long an issued nameplate can be joined; neither side waits for a
// pairing longer than that.
inline constexpr std::chrono::seconds kNameplateLifetime{600};
// WebSocket joining the two sides of a pairing: kPairPrefix + nameplate.
inline constexpr std::string_view kPairPrefix = "/v1/pair/";
// WebSocket joining host and client of a session channel:
// kChannelPrefix + routing id + "?role=" + role.
inline constexpr std::string_view kChannelPrefix = "/v1/ch/";
inline constexpr std::string_view kRoleParam = "role";
// For operators: liveness, and counters in the Prometheus text format.
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kMetricsPath = "/metrics";

// The side a channel connection speaks for; the relay matches one of each.
enum class ChannelRole { host, client };
std::string_view role_text(ChannelRole role);  // "host" / "client"
std::optional<ChannelRole> parse_role(std::string_view text);

std::string pair_path(std::string_view nameplate);
std::string channel_path(std::string_view routing_id, ChannelRole role);

// Text message the relay sends each side once the other side is connected.
// Any other text from the relay is ignored; peers never send text.
inline constexpr std::string_view kReadyNotice = "ready";

// Largest WebSocket message (and frame) accepted on a relay connection, by the
// relay from peers and by peers from the relay. Peers' own messages stay within
// one Noise message (65,535 bytes), so this leaves room.
inline constexpr std::size_t kMaxMessage = 70000;

// Close codes the relay sends. Peers act only on kCloseReplaced; kCloseLimit
// is the relay's own too, the others are standard codes, named for what the
// relay means by them.
inline constexpr std::uint16_t kCloseReplaced = 4001;    // a newer connection took this one's place
inline constexpr std::uint16_t kCloseLimit = 4008;       // past a limit: too much sent before "ready", or
                                                         // too many connections of one address waiting
inline constexpr std::uint16_t kCloseNormal = 1000;      // the other side left or was replaced, this side
                                                         // waited alone too long, or done
inline constexpr std::uint16_t kCloseShutdown = 1001;    // the relay is stopping
inline constexpr std::uint16_t kCloseJoinFailed = 1013;  // lost the nameplate to another connection

// Routing id: 16 bytes both peers derive during pairing, written in lower-case
// base32 without padding (26 characters from a-z and 2-7).
inline constexpr std::size_t kRoutingIdBytes = 16;
inline constexpr std::size_t kRoutingIdLength = 26;
bool valid_routing_id(std::string_view id);

// Peers ping their channel connection this often; the relay closes a
// WebSocket that has delivered nothing (pings included) for kIdleTimeout.
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr std::chrono::seconds kIdleTimeout{120};
static_assert(kIdleTimeout > 2 * kPingPeriod, "a lost ping or two must not close a live connection");

}  // namespace kiv::relay_protocol
