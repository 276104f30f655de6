// What the end of a relay connection means.

#include "net/relay_protocol.hpp"
#include "net/ws.hpp"

namespace kiv::ws {

// Gives "code 4008 (text)" when the peer sent a reason text, "code 4008" when that is empty, and
// "no close frame" when no reason is present.
std::string close_text(const std::optional<CloseReason>& reason) {
  if (!reason) return "no close frame";
  const std::string text(reason->reason.data(), reason->reason.size());
  if (text.empty()) return fmt::format("code {}", static_cast<std::uint16_t>(reason->code));
  return fmt::format("code {} ({})", static_cast<std::uint16_t>(reason->code), text);
}

Error relay_error(const WsEvent& end_event) {
  if (std::holds_alternative<WsEnded>(end_event)) return make_error("relay connection lost");
  if (const auto* failed = std::get_if<WsFailed>(&end_event))
    return make_error("relay connection error: {}", failed->description);
  if (const auto* closed = std::get_if<WsClosed>(&end_event)) {
    // This code gets an error of its own so that callers can tell being replaced by a newer
    // connection from other closes. A close without a reason falls through to the general message.
    if (closed->reason && static_cast<std::uint16_t>(closed->reason->code) == relay_protocol::kCloseReplaced)
      return replaced_error();
    return make_error("relay closed connection: {}", close_text(closed->reason));
  }
  // A message is not an end; callers never pass one.
  return make_error("relay connection error: unexpected message");
}

}  // namespace kiv::ws
