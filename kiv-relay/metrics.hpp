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
  std::atomic<std::uint64_t> rehashed{0};  // closed after waiting alone too long
  std::atomic<std::uint64_t> refused_capacity{0};
  std::atomic<std::uint64_t> refused_not_found{0};
  // Pairing joins: to a nameplate not issued, expired or released (404), or
  // consumed by its two connections (409).
  std::atomic<std::uint64_t> refused_nameplate_unknown{0};
  std::atomic<std::uint64_t> refused_conflict{0};
  std::atomic<std::uint64_t> refused_bad_request{0};
  std::atomic<std::uint64_t> refused_method{0};
  std::atomic<std::uint64_t> refused_overflow{0};  // a message too big, or too much before "ready"
  // Limits per client address.
  std::atomic<std::uint64_t> refused_address_connections{0};
  std::atomic<std::uint64_t> refused_connection_rate{0};
  std::atomic<std::uint64_t> refused_address_waiting{0};
  std::atomic<std::uint64_t> refused_nameplate_rate{0};
  std::atomic<std::uint64_t> refused_join_rate{0};
  // Pairing joins while the address or its block has no failed joins left.
  std::atomic<std::uint64_t> refused_failed_joins{0};
  // Dropped while setting up: the request (or TLS handshake, or PROXY
  // header) did not come in time; a trusted proxy sent no valid PROXY header.
  std::atomic<std::uint64_t> refused_timeout{0};
  std::atomic<std::uint64_t> refused_proxy_header{0};
  // Closed to let a newcomer into a full relay: still opening (TLS handshake
  // or request not in), or waiting alone on a channel or a nameplate.
  std::atomic<std::uint64_t> evicted_request{0};
  std::atomic<std::uint64_t> evicted_waiting_channel{0};
  std::atomic<std::uint64_t> evicted_waiting_pairing{0};
};

// The registry's gauges. The registry updates them under its own lock as
// entries change, so a scrape reads them without taking that lock or walking
// any table.
struct RegistryGauges {
  std::atomic<std::size_t> nameplates{0};        // issued and not yet released
  std::atomic<std::size_t> nameplate_digits{0};  // of the range the last one came from (0: none yet)
  std::atomic<std::size_t> waiting_channels{0};  // one side present
  std::atomic<std::size_t> joined_channels{0};   // both sides present
  std::atomic<std::size_t> join_budgets{0};      // addresses and blocks with failed joins to refill
};

// The table of client addresses (address_limits.hpp), kept the same way.
struct AddressGauges {
  std::atomic<std::size_t> addresses{0};    // with connections or recent requests
  std::atomic<std::uint64_t> forgotten{0};  // dropped early, with their history, to make room
};

// The Prometheus text format (version 0.0.4).
std::string metrics_text(const Metrics& m, const RegistryGauges& registry, const AddressGauges& addresses);

}  // namespace kiv::relay
