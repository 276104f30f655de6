/*
 * Turns the number of live nameplates and a sliding count of failed joins into a digit count, and
 * that into bounds to draw from. Failed joins are noted in a ring of time parts and summed on
 * demand. Nothing here locks, so callers must serialize access to the shared NameplateSpace.
 */
#include "nameplate_space.hpp"

#include <algorithm>
#include <limits>

namespace kiv::relay {

namespace {

std::uint64_t power_of_ten(int digits) {
  std::uint64_t p = 1;
  for (int i = 0; i < digits; ++i) p *= 10;
  return p;
}

// Stops at the maximum instead of wrapping, since a wrapped product would ask for a narrow range
// just when counts are huge.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

std::uint64_t range_size(int digits) { return 9 * power_of_ten(digits - 1); }

// The fewest digits whose range holds `span` numbers.
int digits_for(std::uint64_t span) {
  int digits = kQuietNameplateDigits;
  while (digits < kMaxNameplateDigits && range_size(digits) < span) ++digits;
  return digits;
}

std::int64_t part_of(const NameplateSpace& s, Clock::time_point now) {
  // At least one tick, or a tiny lifetime would make the division below divide by zero.
  const auto length = std::max<Clock::duration>(s.lifetime / kFailedJoinParts, Clock::duration(1));
  return now.time_since_epoch() / length;
}

}  // namespace

void note_failed_join(NameplateSpace& s, Clock::time_point now) {
  const std::int64_t part = part_of(s, now);
  const auto slot = static_cast<std::size_t>(part % static_cast<std::int64_t>(s.part.size()));
  // The slot still holds a part from an earlier turn of the ring: with 11 slots, part 25 reuses
  // slot 3 from part 14.
  if (s.part[slot] != part) {
    s.part[slot] = part;
    s.failed[slot] = 0;
  }
  ++s.failed[slot];
}

std::uint64_t recent_failed_joins(const NameplateSpace& s, Clock::time_point now) {
  const std::int64_t part = part_of(s, now);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < s.part.size(); ++i)
    if (s.part[i] <= part && part - s.part[i] <= static_cast<std::int64_t>(kFailedJoinParts)) sum += s.failed[i];
  return sum;
}

int nameplate_digits(const NameplateSpace& s, std::size_t live, Clock::time_point now) {
  // With 200 recent failures and few live nameplates, 20000 exceeds the 9000 four-digit numbers,
  // giving five digits.
  return digits_for(std::max(saturating_mul(live, kLiveShare),
                             saturating_mul(recent_failed_joins(s, now), kGuessShare)));
}

bool guessing(const NameplateSpace& s, std::size_t live, Clock::time_point now) {
  // Judged by live nameplates alone, so failures that widen the range don't raise their own
  // threshold; up to 900 live, it is 9.
  const std::uint64_t calm = range_size(digits_for(saturating_mul(live, kLiveShare))) / kCalmShare;
  return recent_failed_joins(s, now) >= calm;
}

std::pair<std::uint64_t, std::uint64_t> nameplate_range(int digits) {
  digits = std::clamp(digits, kQuietNameplateDigits, kMaxNameplateDigits);
  return {power_of_ten(digits - 1), power_of_ten(digits) - 1};
}

}  // namespace kiv::relay
