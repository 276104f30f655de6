#pragma once
// Random draws from a per-thread generator (the jitter of reconnect delays).

#include <random>

namespace kiv {

inline std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// A uniform draw from [0, 1) from the per-thread generator.
inline double uniform_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_generator()); }

}  // namespace kiv
