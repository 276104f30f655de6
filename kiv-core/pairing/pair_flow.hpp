#pragma once
// The part of the pair command both sides share: once the pairing URL, the
// code and the own identity are known, run the exchange under the pairing
// deadline and record the other side in the registry.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/relay_protocol.hpp"
#include "pairing/pairing_connection.hpp"
#include "pairing/peers.hpp"

namespace kiv::pairing {

// How long a pairing may take once the relay connection is being opened.
inline constexpr std::chrono::seconds kPairingDeadline = relay_protocol::kNameplateLifetime;

// What a pairing stored.
struct Recorded {
  std::string name;           // the other side's, as it announced it
  Key32 static_pub{};         // the other side's key
  std::vector<Peer> replaced;  // earlier records of that name or key, now gone
};

// Stores the other side with `relay` (as given to `pair --relay`) as its
// relay URL, replacing an earlier pairing of the same name, or of the same
// key on that relay. Nothing is stored when the exchange fails or times out.
boost::asio::awaitable<Result<Recorded>> exchange_and_record(ConnectionInputs in, std::string relay,
                                                             RegistryFormat registry, std::filesystem::path dir,
                                                             std::chrono::steady_clock::duration deadline);

// The lines printed after a pairing on standard error. `other` names the other
// side ("client", "host"). The fingerprints of both keys, for a person to
// compare across both screens (a terminal only):
std::string fingerprint_note(const Key32& own_pub, const Key32& other_pub, std::string_view other);
// One line per record the pairing replaced:
std::string replacement_notes(const Recorded& recorded, std::string_view other);
// The next command, with the name quoted for a POSIX shell when it needs it.
std::string shell_word(std::string_view text);

}  // namespace kiv::pairing
