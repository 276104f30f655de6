/*
 * Chooses how wide a range new nameplates are drawn from. Failed joins update the window counter
 * and the widening kept in a NameplateSpace; the digit count comes from that state and the live
 * count, and is then turned into bounds. Nothing here locks: the registry calls these under its
 * mutex.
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

// Stops at the maximum, since a wrapped product could look like a small span and narrow the range.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

}  // namespace

void note_failed_join(NameplateSpace& s, Clock::time_point now) {
  if (now - s.window_start >= kFailedJoinWindow) {
    s.window_start = now;
    s.failed_in_window = 0;
  }
  ++s.failed_in_window;
  if (s.failed_in_window <= kCalmFailedJoins) return;
  // The eleventh failed join of a window gives 1100, hence four digits.
  const std::uint64_t span = saturating_mul(s.failed_in_window, kGuessShare);
  // A new burst after an old widening ran out starts from its own size.
  if (now >= s.widened_until) s.widened_span = 0;
  s.widened_span = std::max(s.widened_span, span);
  s.widened_until = now + kWidenedFor;
}

int nameplate_digits(const NameplateSpace& s, std::size_t live, Clock::time_point now) {
  // 9 live give 90, so two digits do; 10 give 100, which needs three.
  std::uint64_t span = saturating_mul(live, kLiveShare);
  if (now < s.widened_until) span = std::max(span, s.widened_span);
  int digits = kMinNameplateDigits;
  while (digits < kMaxNameplateDigits && power_of_ten(digits) <= span) ++digits;
  return digits;
}

std::pair<std::uint64_t, std::uint64_t> nameplate_range(int digits) {
  digits = std::clamp(digits, kMinNameplateDigits, kMaxNameplateDigits);
  const std::uint64_t high = power_of_ten(digits) - 1;
  return {digits == kMinNameplateDigits ? 1 : power_of_ten(digits - 1), high};
}

}  // namespace kiv::relay
