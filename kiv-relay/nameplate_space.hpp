#pragma once
// How many digits a new nameplate gets. Nameplates are random numbers, and
// anyone may try to join /v1/pair/N for any N: a stranger who hits a live
// nameplate before its client does spoils that pairing. So the range new
// nameplates are drawn from grows with what makes a hit likely:
//  - the live count: live nameplates fill at most a tenth of the range;
//  - failed joins (from any address): past a few a minute, the range holds at
//    least a hundred numbers per failed join of the current minute, and stays
//    that wide for a nameplate's lifetime, so guessing at the rate that
//    widened it finds roughly a hundredth of the live pairings, and a
//    guesser who pauses finds no short nameplates when it comes back.
// Codes stay two digits while the relay is quiet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kiv::relay {

using Clock = std::chrono::steady_clock;

inline constexpr int kMinNameplateDigits = 2;
inline constexpr int kMaxNameplateDigits = 9;
// Live nameplates fill at most 1/kLiveShare of the range.
inline constexpr std::uint64_t kLiveShare = 10;
// Failed joins a minute that widen nothing: mistyped codes, clients whose
// host has gone.
inline constexpr std::uint64_t kCalmFailedJoins = 10;
// Numbers in the range per failed join of the minute, once past the calm.
inline constexpr std::uint64_t kGuessShare = 100;
inline constexpr auto kFailedJoinWindow = std::chrono::minutes(1);
inline constexpr auto kWidenedFor = std::chrono::minutes(10);

struct NameplateSpace {
  Clock::time_point window_start{};
  std::uint64_t failed_in_window = 0;
  // After a burst of failed joins: at least this many numbers until `widened_until`.
  std::uint64_t widened_span = 0;
  Clock::time_point widened_until{};
};

// A join to a nameplate that is not (or no longer) open to it.
void note_failed_join(NameplateSpace& s, Clock::time_point now);

// Digits of the next nameplate while `live` nameplates are live.
int nameplate_digits(const NameplateSpace& s, std::size_t live, Clock::time_point now);

// The numbers with `digits` digits: [1, 99] for two (no leading zero, and
// one digit would be too few), [10^(d-1), 10^d - 1] above. A nameplate drawn
// after a widening is therefore longer than every number a guesser of the
// narrower range tries.
std::pair<std::uint64_t, std::uint64_t> nameplate_range(int digits);

}  // namespace kiv::relay
