#pragma once
// How many digits a new nameplate gets. Nameplates are random numbers, and
// anyone may try to join /v1/pair/N for any N: a stranger who joins a live
// nameplate before its client does spoils that pairing. One guess finds a
// given waiting pairing with odds of one in the size of the range its
// nameplate was drawn from, so a guesser finds about (guesses made while the
// pairing waits) / (that size) of the waiting pairings. New nameplates are
// therefore drawn from a range of at least
//  - 9000 numbers (four digits), even on a quiet relay: before anything has
//    widened, many strangers at once still get a guess each (join_budget.hpp
//    stops them there), and a hundred such guesses must find only about one
//    pairing in a hundred;
//  - ten numbers per live nameplate, so that draws rarely collide;
//  - a hundred numbers per failed join of the last nameplate lifetime: a
//    guesser who keeps its rate finds about one in a hundred of the pairings
//    started meanwhile, and the width lasts as long as the nameplates drawn
//    under it (a guesser who pauses for less than a lifetime comes back to
//    the same width; one who pauses longer has its budgets to spend again,
//    see join_budget.hpp).
// The same count tells whether the relay is being guessed at: failed joins
// past a thousandth of the range in a lifetime are more than mistyped codes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "schedule.hpp"

namespace kiv::relay {

inline constexpr int kQuietNameplateDigits = 4;
inline constexpr int kMaxNameplateDigits = 9;
// Numbers in the range per live nameplate.
inline constexpr std::uint64_t kLiveShare = 10;
// Numbers in the range per failed join of the last lifetime.
inline constexpr std::uint64_t kGuessShare = 100;
// Failed joins of a lifetime up to 1/kCalmShare of the range are mistyped codes.
inline constexpr std::uint64_t kCalmShare = 1000;
// The lifetime is counted in this many parts, and one more for the part under way.
inline constexpr std::size_t kFailedJoinParts = 10;

struct NameplateSpace {
  // A nameplate's lifetime; the relay sets its own.
  Clock::duration lifetime = std::chrono::minutes(10);
  // Failed joins per part of a lifetime, in a ring: slot i counts part
  // number part[i] (time since the clock's epoch / part length).
  std::array<std::int64_t, kFailedJoinParts + 1> part{};
  std::array<std::uint64_t, kFailedJoinParts + 1> failed{};
};

// A join to a nameplate that is not (or no longer) open to it.
void note_failed_join(NameplateSpace& s, Clock::time_point now);

// Failed joins over at least the last lifetime (at most a part more).
std::uint64_t recent_failed_joins(const NameplateSpace& s, Clock::time_point now);

// Digits of the next nameplate while `live` nameplates are live.
int nameplate_digits(const NameplateSpace& s, std::size_t live, Clock::time_point now);

// Whether more joins failed over the last lifetime than mistyped codes
// explain, with `live` nameplates live.
bool guessing(const NameplateSpace& s, std::size_t live, Clock::time_point now);

// The numbers with `digits` digits, [10^(d-1), 10^d - 1]: no leading zero,
// and a nameplate drawn after a widening is longer than every number a
// guesser of the narrower range tries.
std::pair<std::uint64_t, std::uint64_t> nameplate_range(int digits);

}  // namespace kiv::relay
