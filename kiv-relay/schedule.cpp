#include "schedule.hpp"

#include <algorithm>

namespace kiv::relay {

std::optional<Clock::duration> schedule_wait(Clock::time_point due, Clock::time_point now, Clock::duration interval,
                                             std::uint32_t burst) {
  interval = std::max(interval, Clock::duration(1));
  const auto ahead = interval * (std::max<std::uint32_t>(burst, 1) - 1);
  const Clock::time_point next = std::max(due, now);
  if (next - now > ahead) return next - ahead - now;
  return std::nullopt;
}

std::optional<Clock::duration> schedule_take(Clock::time_point& due, Clock::time_point now, Clock::duration interval,
                                             std::uint32_t burst) {
  if (auto wait = schedule_wait(due, now, interval, burst)) return wait;
  due = std::max(due, now) + std::max(interval, Clock::duration(1));
  return std::nullopt;
}

std::chrono::seconds retry_seconds(Clock::duration d) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(d), std::chrono::seconds(1));
}

}  // namespace kiv::relay
