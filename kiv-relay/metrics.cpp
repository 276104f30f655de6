/*
 * Builds the whole metrics page as one string from three groups of atomics, which it reads and
 * leaves unchanged. Plain families are appended one after another, each with its help and type
 * lines ahead of its samples. Refusals and evictions instead go through a table that pairs a label
 * with the address of its counter. Every value is loaded on its own without a lock, so the page is
 * not a snapshot of one instant.
 */
#include "metrics.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace kiv::relay {

std::string metrics_text(const Metrics& m, const RegistryGauges& registry, const AddressGauges& addresses) {
  // Takes the atomic by reference because atomics cannot be copied; the deduced type covers the
  // signed, unsigned and size counters alike.
  auto r = [](auto& a) { return a.load(std::memory_order_relaxed); };
  std::string out;
  // Appends the parts from left to right. Each part is an argument to the format string, not the
  // format string itself, so the braces around labels are written singly and come out unchanged.
  auto add = [&out](auto&&... parts) { ((out += fmt::format("{}", parts)), ...); };
  add("# HELP kiv_relay_connections Open connections by kind.\n# TYPE kiv_relay_connections gauge\n");
  add("kiv_relay_connections{kind=\"http\"} ", r(m.http_connections), "\n");
  add("kiv_relay_connections{kind=\"pair\"} ", r(m.pair_connections), "\n");
  add("kiv_relay_connections{kind=\"channel\"} ", r(m.channel_connections), "\n");
  add("# HELP kiv_relay_channels Session channels with one side (waiting) or both (joined).\n");
  add("# TYPE kiv_relay_channels gauge\n");
  // The two states are loaded one after the other: a channel that becomes joined in between can
  // show up in both samples of one scrape.
  add("kiv_relay_channels{state=\"waiting\"} ", r(registry.waiting_channels), "\n");
  add("kiv_relay_channels{state=\"joined\"} ", r(registry.joined_channels), "\n");
  add("# HELP kiv_relay_nameplates Nameplates issued and not yet released.\n# TYPE kiv_relay_nameplates gauge\n");
  add("kiv_relay_nameplates ", r(registry.nameplates), "\n");
  add("# HELP kiv_relay_nameplate_digits Digits of the range the last nameplate was drawn from.\n");
  add("# TYPE kiv_relay_nameplate_digits gauge\n");
  add("kiv_relay_nameplate_digits ", r(registry.nameplate_digits), "\n");
  add("# HELP kiv_relay_nameplates_issued_total Nameplates handed out.\n# TYPE kiv_relay_nameplates_issued_total counter\n");
  add("kiv_relay_nameplates_issued_total ", r(m.nameplates_issued), "\n");
  add("# HELP kiv_relay_forwarded_messages_total Messages forwarded.\n");
  add("# TYPE kiv_relay_forwarded_messages_total counter\n");
  add("kiv_relay_forwarded_messages_total ", r(m.messages), "\n");
  add("# HELP kiv_relay_forwarded_bytes_total Payload bytes forwarded.\n# TYPE kiv_relay_forwarded_bytes_total counter\n");
  add("kiv_relay_forwarded_bytes_total ", r(m.bytes), "\n");
  add("# HELP kiv_relay_replaced_total Connections replaced by a newer one (close 4001).\n");
  add("# TYPE kiv_relay_replaced_total counter\n");
  add("kiv_relay_replaced_total ", r(m.replaced), "\n");
  add("# HELP kiv_relay_rehashed_total Channel connections closed after waiting alone too long, to be routed again.\n");
  add("# TYPE kiv_relay_rehashed_total counter\n");
  add("kiv_relay_rehashed_total ", r(m.rehashed), "\n");
  using Counters = std::initializer_list<std::pair<const char*, const std::atomic<std::uint64_t>*>>;
  // A counter with one sample per reason.
  auto add_by_reason = [&](const char* name, const char* help, Counters counters) {
    add("# HELP ", name, " ", help, "\n# TYPE ", name, " counter\n");
    // With refused_capacity at 3 this writes kiv_relay_refusals_total{reason="capacity"} 3. Zero
    // counters are written too, so a series exists before its first event. Reasons are not escaped
    // and must contain no quote, backslash or line break.
    for (const auto& [reason, counter] : counters) add(name, "{reason=\"", reason, "\"} ", r(*counter), "\n");
  };
  // A counter reaches the page only if it is listed here. The capacity reason covers several
  // cases: the connection ceiling, a full address table, and a full relay where no connection
  // could be evicted.
  add_by_reason("kiv_relay_refusals_total", "Requests and connections refused, by reason.", {
      {"capacity", &m.refused_capacity},
      {"not_found", &m.refused_not_found},
      {"nameplate_unknown", &m.refused_nameplate_unknown},
      {"conflict", &m.refused_conflict},
      {"bad_request", &m.refused_bad_request},
      {"method", &m.refused_method},
      {"overflow", &m.refused_overflow},
      {"address_connections", &m.refused_address_connections},
      {"connection_rate", &m.refused_connection_rate},
      {"address_waiting", &m.refused_address_waiting},
      {"nameplate_rate", &m.refused_nameplate_rate},
      {"join_rate", &m.refused_join_rate},
      {"failed_joins", &m.refused_failed_joins},
      {"timeout", &m.refused_timeout},
      {"proxy_header", &m.refused_proxy_header},
  });
  // A newcomer let in by an eviction counts here and not as a capacity refusal. The count rises
  // when the victim is chosen, before its connection has closed.
  add_by_reason("kiv_relay_evictions_total",
                "Connections closed to let a newcomer into the full relay, by what they were doing.",
                {
                    {"request", &m.evicted_request},
                    {"waiting_channel", &m.evicted_waiting_channel},
                    {"waiting_pairing", &m.evicted_waiting_pairing},
                });
  add("# HELP kiv_relay_join_budgets Client addresses and blocks with failed pairing joins still to refill.\n");
  add("# TYPE kiv_relay_join_budgets gauge\n");
  add("kiv_relay_join_budgets ", r(registry.join_budgets), "\n");
  add("# HELP kiv_relay_addresses Client addresses tracked for their limits.\n# TYPE kiv_relay_addresses gauge\n");
  add("kiv_relay_addresses ", r(addresses.addresses), "\n");
  // Typed as a counter although it sits among the address gauges, since it adds up drops while the
  // address count above follows the table's current size.
  add("# HELP kiv_relay_addresses_forgotten_total Addresses dropped with recent history because the table was full.\n");
  add("# TYPE kiv_relay_addresses_forgotten_total counter\n");
  add("kiv_relay_addresses_forgotten_total ", r(addresses.forgotten), "\n");
  return out;
}

}  // namespace kiv::relay
