#pragma once
// The delay between attempts of a session that keeps reconnecting (host and
// client alike): 0.5 s doubling up to 30 s, back to 0.5 s after an attempt
// that lasted at least 60 s, each delay scaled by a random factor in
// [0.8, 1.2) so that many ends cut off together do not return together.

#include <chrono>

namespace kiv {

struct ReconnectDelay {
  std::chrono::nanoseconds base{500'000'000};
  // The next delay, given how long the attempt that just ended lasted and a
  // uniform draw u from [0, 1).
  std::chrono::nanoseconds next(std::chrono::nanoseconds attempt_length, double u);
};

}  // namespace kiv
