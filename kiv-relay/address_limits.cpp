#include "address_limits.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "schedule.hpp"

namespace kiv::relay {

namespace ip = boost::asio::ip;

namespace {

constexpr const char* kLogTarget = "kiv_relay";
// Long enough for any rate's history to run out: a full burst is spread over
// one minute.
constexpr auto kRateWindow = std::chrono::minutes(1);
// Waiting this long gives a busy address's connections a fair chance to end.
constexpr auto kConnectionRetry = std::chrono::seconds(10);
// A full table frees up as connections end; the same pause as for the
// relay's own connection cap.
constexpr auto kFullRetry = std::chrono::seconds(5);

Clock::time_point& due_of(AddressEntry& e, Rate rate) {
  return rate == Rate::nameplates ? e.nameplates_due : e.joins_due;
}

std::uint32_t per_minute(const AddressLimits& l, Rate rate) {
  return rate == Rate::nameplates ? l.nameplates_per_minute : l.joins_per_minute;
}

Clock::time_point history_ends(const AddressEntry& e) {
  return std::max({e.connections_due, e.nameplates_due, e.joins_due});
}

bool has_history(const AddressEntry& e, Clock::time_point now) { return history_ends(e) > now; }

Clock::duration interval_of(std::uint32_t per_minute) {
  return std::chrono::duration_cast<Clock::duration>(kRateWindow) / std::max<std::uint32_t>(per_minute, 1);
}

void erase(AddressTable& t, std::unordered_map<ip::address, AddressEntry>::iterator it) {
  t.entries.erase(it);
  t.gauges.addresses.store(t.entries.size(), std::memory_order_relaxed);
}

// Queues an idle entry to be looked at once its history has run out.
void queue_release(AddressTable& t, const ip::address& key, AddressEntry& e) {
  if (e.queued) return;
  e.queued = true;
  t.release_order.emplace_back(history_ends(e), key);
}

// Frees the queued entries whose time has come and that are still idle
// without history; an entry with connections leaves the queue until its
// last one ends. Each entry is queued at most once, so this is O(1) per
// entry over time.
void release_due(AddressTable& t, Clock::time_point now) {
  while (!t.release_order.empty() && t.release_order.front().first <= now) {
    auto key = std::move(t.release_order.front().second);
    t.release_order.pop_front();
    auto it = t.entries.find(key);
    if (it == t.entries.end()) continue;
    AddressEntry& e = it->second;
    e.queued = false;
    if (e.connections > 0) continue;
    if (has_history(e, now)) queue_release(t, key, e);
    else erase(t, it);
  }
}

// Makes room for one entry by forgetting the idle entry queued longest, even
// if its history has not run out. False when every entry has connections.
bool forget_oldest_idle(AddressTable& t, Clock::time_point now) {
  while (!t.release_order.empty()) {
    auto key = std::move(t.release_order.front().second);
    t.release_order.pop_front();
    auto it = t.entries.find(key);
    if (it == t.entries.end()) continue;
    it->second.queued = false;
    if (it->second.connections > 0) continue;
    erase(t, it);
    t.gauges.forgotten.fetch_add(1, std::memory_order_relaxed);
    if (now - t.last_full_warning >= kRateWindow) {
      t.last_full_warning = now;
      log::warn(kLogTarget, "address table full ({} addresses): forgetting the request history of idle ones",
                t.entries.size() + 1);
    }
    return true;
  }
  return false;
}

// The entry of `key`, created when there is room; null when there is none.
AddressEntry* entry_for(AddressTable& t, const ip::address& key, Clock::time_point now) {
  release_due(t, now);
  if (auto it = t.entries.find(key); it != t.entries.end()) return &it->second;
  if (t.entries.size() >= t.capacity && !forget_oldest_idle(t, now)) return nullptr;
  AddressEntry* e = &t.entries[key];
  t.gauges.addresses.store(t.entries.size(), std::memory_order_relaxed);
  return e;
}

}  // namespace

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

ip::address client_key(const ip::address& a) {
  ip::address plain = unmapped(a);
  if (plain.is_v4()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

ip::address block_key(const ip::address& key) {
  ip::address plain = unmapped(key);
  if (plain.is_v4()) {
    auto bytes = plain.to_v4().to_bytes();
    bytes[3] = 0;
    return ip::address_v4(bytes);
  }
  auto bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return ip::address_v6(bytes);
}

Verdict admit_connection(AddressTable& t, const ip::address& key, Clock::time_point now) {
  std::lock_guard lock(t.mutex);
  AddressEntry* e = entry_for(t, key, now);
  if (!e) return {Verdict::table_full, kFullRetry};
  if (e->connections >= t.limits.connections) return {Verdict::limited, kConnectionRetry};
  const std::uint32_t n = std::max<std::uint32_t>(t.limits.connections_per_minute, 1);
  if (auto wait = schedule_take(e->connections_due, now, interval_of(n), n)) {
    if (e->connections == 0) queue_release(t, key, *e);
    return {Verdict::too_often, retry_seconds(*wait)};
  }
  ++e->connections;
  return {};
}

void release_connection(AddressTable& t, const ip::address& key, Clock::time_point now) {
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(key);
  if (it == t.entries.end() || it->second.connections == 0) return;
  AddressEntry& e = it->second;
  if (--e.connections > 0) return;
  if (has_history(e, now)) queue_release(t, key, e);
  else if (!e.queued) erase(t, it);
}

Verdict take(AddressTable& t, const ip::address& key, Rate rate, Clock::time_point now) {
  std::lock_guard lock(t.mutex);
  AddressEntry* e = entry_for(t, key, now);
  if (!e) return {Verdict::table_full, kFullRetry};
  const std::uint32_t n = std::max<std::uint32_t>(per_minute(t.limits, rate), 1);
  Verdict verdict;
  if (auto wait = schedule_take(due_of(*e, rate), now, interval_of(n), n))
    verdict = {Verdict::limited, retry_seconds(*wait)};
  // Requests come from connections, so this is for completeness: an entry
  // without connections must still be released some day.
  if (e->connections == 0) queue_release(t, key, *e);
  return verdict;
}

AddressHold::~AddressHold() {
  if (table) release_connection(*table, key, Clock::now());
}

}  // namespace kiv::relay
