/*
 * Jitters the stored base into one delay, then doubles the base for the next call.
 */
#include "session/reconnect_delay.hpp"

#include <algorithm>

namespace kiv {

std::chrono::nanoseconds ReconnectDelay::next(std::chrono::nanoseconds attempt_length, double u) {
  using namespace std::chrono_literals;
  if (attempt_length >= 60s) base = 500ms;
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(base * (0.8 + 0.4 * u));
  // The bound applies before jitter, so delays can approach 36s.
  base = std::min<std::chrono::nanoseconds>(base * 2, 30s);
  return delay;
}

}  // namespace kiv
