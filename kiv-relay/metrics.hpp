#pragma once
// The relay's counters and their text for /metrics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::relay {

// Relaxed atomics: they are statistics.
struct Metrics {
  std::atomic<std::int64_t> http_connections{0};
  std::atomic<std::int64_t> pair_connections{0};
  std::atomic<std::int64_t> channel_connections{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> nameplates_issued{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> refused_capacity{0};
  std::atomic<std::uint64_t> refused_not_found{0};
  std::atomic<std::uint64_t> refused_conflict{0};
  std::atomic<std::uint64_t> refused_bad_request{0};
  std::atomic<std::uint64_t> refused_method{0};
  std::atomic<std::uint64_t> refused_overflow{0};
};

// The registry's gauges. The registry updates them under its own lock as
// entries change, so a scrape reads them without taking that lock or walking
// any table.
struct RegistryGauges {
  std::atomic<std::size_t> nameplates{0};        // issued and not yet released
  std::atomic<std::size_t> waiting_channels{0};  // one side present
  std::atomic<std::size_t> joined_channels{0};   // both sides present
};

// The Prometheus text format (version 0.0.4).
std::string metrics_text(const Metrics& m, const RegistryGauges& registry);

}  // namespace kiv::relay
