#pragma once
// The part of the pair command both sides share: once the pairing URL, the
// code and the own identity are known, run the exchange under the pairing
// deadline and record the other side in the registry.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "net/relay_protocol.hpp"
#include "pairing/pairing_connection.hpp"
#include "pairing/peers.hpp"

namespace kiv::pairing {

// How long a pairing may take once the relay connection is being opened.
inline constexpr std::chrono::seconds kPairingDeadline = relay_protocol::kNameplateLifetime;

// Stores the other side with `relay` (as given to `pair --relay`) as its
// relay URL, replacing an earlier pairing of the same name. Returns the other
// side's name. Nothing is stored when the exchange fails or times out.
boost::asio::awaitable<Result<std::string>> exchange_and_record(ConnectionInputs in, std::string relay,
                                                                RegistryFormat registry, std::filesystem::path dir,
                                                                std::chrono::steady_clock::duration deadline);

}  // namespace kiv::pairing
