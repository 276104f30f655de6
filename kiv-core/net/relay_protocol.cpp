/*
 * Builds and checks the texts that relay and peers exchange: role names, endpoint paths and
 * routing ids.
 */
#include "net/relay_protocol.hpp"

#include <fmt/format.h>

namespace kiv::relay_protocol {

// Base32 carries 5 bits per character, rounded up: (16 * 8 + 4) / 5 = 26.
static_assert(kRoutingIdLength == (kRoutingIdBytes * 8 + 4) / 5, "base32 of the routing id's bytes");

std::string_view role_text(ChannelRole role) { return role == ChannelRole::host ? "host" : "client"; }

std::optional<ChannelRole> parse_role(std::string_view text) {
  // Compares with `role_text`, so parsing and writing can't drift apart; case matters.
  if (text == role_text(ChannelRole::host)) return ChannelRole::host;
  if (text == role_text(ChannelRole::client)) return ChannelRole::client;
  return std::nullopt;
}

std::string pair_path(std::string_view nameplate) { return fmt::format("{}{}", kPairPrefix, nameplate); }

std::string channel_path(std::string_view routing_id, ChannelRole role) {
  return fmt::format("{}{}?{}={}", kChannelPrefix, routing_id, kRoleParam, role_text(role));
}

// Upper-case letters and padding are refused.
bool valid_routing_id(std::string_view id) {
  if (id.size() != kRoutingIdLength) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

}  // namespace kiv::relay_protocol
