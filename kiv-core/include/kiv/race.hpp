#pragma once
// Helpers for tasks that wait on several events at once. When more than one
// event is ready at the same time they are handled in a random order, chosen
// afresh each time, so that no event source is favoured.

#include <random>

namespace kiv {

inline std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// A fair coin from the per-thread generator.
inline bool coin_flip() { return (thread_generator()() >> 63) != 0; }

// A uniform draw from [0, 1) from the per-thread generator.
inline double uniform_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_generator()); }

}  // namespace kiv
