#pragma once
// What one client address may hold and do at once: open connections, and how
// often it may ask for a nameplate or join a pairing. The relay is open to
// strangers; these limits keep one of them from using up what everybody
// shares, at numbers an honest user never reaches.
//
// The table of addresses is bounded. An entry lives while its address has
// connections and until its request history has run out (a minute after the
// last request); when the table is full, the idle entry queued longest for
// release is forgotten to make room.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "metrics.hpp"

namespace kiv::relay {

using Clock = std::chrono::steady_clock;

struct AddressLimits {
  std::size_t connections = 64;  // open TCP connections
  std::size_t waiting = 32;      // connections alone on their channel or nameplate
  // New connections of any kind: reconnecting clients back off, so an
  // honest address (a NAT full of hosts included) stays far below this.
  std::uint32_t connections_per_minute = 600;
  std::uint32_t nameplates_per_minute = 60;
  std::uint32_t joins_per_minute = 120;  // pairing connections, found or not
};

// The address as the limits count it: an IPv4 address mapped into IPv6 is
// the IPv4 address, and IPv6 addresses count per /64, the block one
// subscriber usually holds.
boost::asio::ip::address client_key(const boost::asio::ip::address& a);

// The block of addresses `key` (a client_key) lies in: its IPv4 /24 or IPv6
// /48. Whoever has one address of a block often has the rest (a hosting
// subnet, a subscriber's IPv6 prefix), so what a stranger may hold or try is
// counted per block too.
boost::asio::ip::address block_key(const boost::asio::ip::address& key);

// IPv4-mapped IPv6 addresses as plain IPv4, others unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

struct AddressEntry {
  std::size_t connections = 0;
  // Rates as schedules (schedule.hpp); once both due times lie in the past
  // the address has no history.
  Clock::time_point connections_due{};
  Clock::time_point nameplates_due{};
  Clock::time_point joins_due{};
  bool queued = false;  // in release_order
};

struct AddressTable {
  AddressTable(AddressLimits l, std::size_t capacity_) : limits(l), capacity(capacity_) {}
  const AddressLimits limits;
  const std::size_t capacity;  // entries at most

  std::mutex mutex;
  std::unordered_map<boost::asio::ip::address, AddressEntry> entries;
  // Idle entries to look at again at the given time, roughly in that order.
  std::deque<std::pair<Clock::time_point, boost::asio::ip::address>> release_order;
  Clock::time_point last_full_warning{};
  AddressGauges gauges;  // written under `mutex`, read by /metrics without it
};

struct Verdict {
  // limited: at its number of open connections, or of requests of the rate
  // asked about; too_often: opening new connections faster than its rate.
  enum Outcome { allowed, limited, too_often, table_full } outcome = allowed;
  std::chrono::seconds retry_after{0};  // when refused: a time worth waiting before trying again
};

enum class Rate { nameplates, joins };

// Counts a new connection from `key` (a client_key), unless the address is
// at its limit, opens connections too often, or the table has no room.
Verdict admit_connection(AddressTable& t, const boost::asio::ip::address& key, Clock::time_point now);
// The end of a connection admit_connection let in.
void release_connection(AddressTable& t, const boost::asio::ip::address& key, Clock::time_point now);
// One request of kind `rate` from `key`, unless that comes too often.
Verdict take(AddressTable& t, const boost::asio::ip::address& key, Rate rate, Clock::time_point now);

// One admitted connection, released when this is destroyed.
struct AddressHold {
  AddressHold() = default;
  AddressHold(AddressTable& t, boost::asio::ip::address k) : table(&t), key(std::move(k)) {}
  AddressHold(AddressHold&& o) noexcept : table(std::exchange(o.table, nullptr)), key(o.key) {}
  AddressHold& operator=(AddressHold&& o) noexcept {
    std::swap(table, o.table);
    std::swap(key, o.key);
    return *this;
  }
  ~AddressHold();
  AddressTable* table = nullptr;
  boost::asio::ip::address key;
};

}  // namespace kiv::relay
