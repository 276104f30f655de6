#pragma once
// A rate kept as a schedule: the time the next request is due. A request is
// let in while that time lies at most a burst ahead of now, and moves it one
// interval on; once it lies in the past nothing is owed. One time point per
// rate and holder, whatever the rate, and no timer.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::relay {

using Clock = std::chrono::steady_clock;

// The time until a request would fit the rate of one per `interval` with
// bursts of `burst` (at least one); nothing when it fits now.
std::optional<Clock::duration> schedule_wait(Clock::time_point due, Clock::time_point now, Clock::duration interval,
                                             std::uint32_t burst);

// Whether a request fits the rate of one per `interval` with bursts of
// `burst` (at least one): nothing when it does (and `due` has moved on), else
// the time until it would.
std::optional<Clock::duration> schedule_take(Clock::time_point& due, Clock::time_point now, Clock::duration interval,
                                             std::uint32_t burst);

// `d` in whole seconds, rounded up, at least one: for Retry-After.
std::chrono::seconds retry_seconds(Clock::duration d);

}  // namespace kiv::relay
