#pragma once
// Lone waiters re-hash. Behind a balancer that picks the node by hashing the
// channel path, host and client meet only if both reach the node that owns
// the path. After the set of nodes changed, a connection can be left waiting
// on a node that no longer owns its path while its partner arrives at the one
// that does; nothing would ever bring them together. So a channel connection
// that has waited alone for Config::rehash_after is closed with a code on
// which both ends reconnect, and its next connection is routed afresh.

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "connection.hpp"

namespace kiv::relay {

struct Server;

// Behind a balancer (--trusted-proxy given) when no other time is set. A
// host waiting alone for its client then reconnects every few minutes, a
// handshake that costs next to nothing.
inline constexpr std::chrono::minutes kDefaultRehashAfter{5};

// No shorter than this: longer than the largest reconnect delay of hosts and
// clients (30 s, +20 %), so that two ends reconnecting at different moments
// are both there at some point; and at least a minute, after which their
// reconnect delay starts again at its smallest instead of growing.
inline constexpr std::chrono::minutes kMinRehashAfter{1};

// "off" or 0: never. Otherwise a whole number with a unit, s, m or h ("90s",
// "5m"), from kMinRehashAfter to a day; without a unit it counts seconds.
Result<std::chrono::milliseconds> parse_rehash_after(std::string_view text);

// Starts the clock of a channel connection that joined without its partner
// there (on the connection's strand). Does nothing when the rule is off.
void watch_lone_waiter(Server& s, const ConnPtr& c, const log::Scope& scope);

}  // namespace kiv::relay
