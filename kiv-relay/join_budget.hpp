#pragma once
// How many failed pairing joins one address, and one block of addresses,
// may make. A join to a nameplate that is not open (404, 409) is a guess that
// missed, and is charged to the address (IPv6: its /64) and to its block
// (IPv4 /24, IPv6 /48: whoever has one address of a block often has many).
// An address or block that has spent its budget has every pairing join
// refused until it refills, also the ones that would have found their
// nameplate: letting those in would tell the guesser which numbers are live.
// A join that finds its nameplate costs nothing, so honest hosts and clients
// only spend on mistyped codes.
//
// A budget is a handful of failed joins, refilled at a few per nameplate
// lifetime. While the relay as a whole is being guessed at (see
// NameplateSpace), an address gets a single failed join and a block a few,
// counting what they spent already: many strangers at once then make about
// one guess each, which is what the quiet nameplate range is sized for.
//
// Guarded by the registry's lock. Only addresses and blocks with failed joins
// still to refill have entries; the table is bounded, and when full the entry
// queued longest for release is forgotten (forgiven) to make room.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "schedule.hpp"

namespace kiv::relay {

struct FailedJoinLimit {
  std::uint32_t burst;           // failed joins at once
  std::uint32_t per_lifetime;    // refilled per nameplate lifetime
  std::uint32_t burst_guessing;  // at once, while the relay is being guessed at
};

struct JoinBudgetLimits {
  FailedJoinLimit address{5, 1, 1};
  // A block is shared by its neighbours (an office, a carrier's NAT pool).
  FailedJoinLimit block{20, 4, 4};
};

enum class BudgetLevel : std::uint8_t { address, block };

struct JoinBudget {
  struct Entry {
    Clock::time_point due{};  // schedule.hpp
    bool queued = false;      // in release_order
  };
  struct Queued {
    Clock::time_point when;
    BudgetLevel level;
    boost::asio::ip::address key;
  };

  JoinBudgetLimits limits;
  Clock::duration lifetime = std::chrono::minutes(10);  // the relay sets its nameplates' own
  std::size_t capacity = 1 << 16;                       // entries of both levels together

  std::unordered_map<boost::asio::ip::address, Entry> addresses;
  std::unordered_map<boost::asio::ip::address, Entry> blocks;
  std::deque<Queued> release_order;  // roughly in order of `when`
  std::uint64_t forgotten = 0;       // entries dropped with failed joins still to refill
};

// Nothing when `client` (a client_key) may try one more join that could
// fail; else the time until it may.
std::optional<Clock::duration> failed_join_wait(JoinBudget& b, const boost::asio::ip::address& client,
                                                Clock::time_point now, bool guessing);

// Charges a failed join to `client` and its block.
void charge_failed_join(JoinBudget& b, const boost::asio::ip::address& client, Clock::time_point now);

}  // namespace kiv::relay
