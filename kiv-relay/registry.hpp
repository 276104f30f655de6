#pragma once
// Nameplates and channels: which connections wait for a partner, which are
// matched, and what a connection read before its partner came. Operations are
// short and never wait, so a plain mutex is the simplest correct guard;
// connections do their I/O outside it.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "eviction.hpp"
#include "join_budget.hpp"
#include "metrics.hpp"
#include "nameplate_space.hpp"

namespace kiv::relay {

// A nameplate is open to its first two connections only: once both are
// there it is consumed, and it is released as soon as either leaves (the
// first one too when nobody joined it yet), or once it expires unused.
struct NameplateEntry {
  Clock::time_point expires;
  ConnPtr slots[2];
  // Who asked for it (a client_key): its own first join is no guess.
  boost::asio::ip::address claimant;
};

struct ChannelEntry {
  ConnPtr slots[2];
};

struct Registry {
  // Connections of one client address alone on their channel or nameplate.
  std::size_t max_waiting_per_address = 32;
  // What one connection may send before its partner arrives (the pairing
  // host sends its first message at once); more is refused.
  std::size_t max_bytes_before_ready = 4096;

  std::mutex mutex;
  std::unordered_map<std::string, NameplateEntry> nameplates;
  std::deque<std::pair<Clock::time_point, std::string>> expiry_order;  // issue order = expiry order
  std::unordered_map<std::string, ChannelEntry> channels;
  std::mt19937_64 rng{std::random_device{}()};
  NameplateSpace space;  // how wide new nameplates are drawn
  JoinBudget budget;     // failed pairing joins per address and block
  EvictionTable evictable;  // connections waiting alone or still opening
  // The time nameplates expire and failed joins are counted by; tests set
  // their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  bool stopping = false;  // no connection joins any more
  RegistryGauges gauges;  // written under `mutex`, read by /metrics without it
  // Connections with `waiting` set, per client address; an address leaves
  // the table with its last one.
  std::unordered_map<boost::asio::ip::address, std::size_t> waiting_by_address;
};

// Short decimal number without sign or leading zero.
bool valid_nameplate(std::string_view nameplate);

// A fresh nameplate joinable for `lifetime`, its digits as NameplateSpace
// says, issued to `claimant` (a client_key); none when too many are live.
std::optional<std::string> issue_nameplate(Registry& r, std::chrono::milliseconds lifetime,
                                           const boost::asio::ip::address& claimant = {});

// Sets how long nameplates live, which is also the time over which failed
// joins are counted and budgets refill.
void set_nameplate_lifetime(Registry& r, std::chrono::milliseconds lifetime);

enum class JoinStatus { joined, not_found, conflict, stopping, waiting_limit, slowed };

// Whether a connection would be let in now (`key` and `slot` as in Conn).
// Checked before the WebSocket upgrade so that refusals are plain HTTP
// answers; join decides again, since things may change in between. A pairing
// join refused here as not_found or conflict is a failed join: charged to the
// client's budgets (join_budget.hpp) and counted for the nameplate space. A
// client out of budget is slowed, whatever the nameplate, and `retry_after`
// (when given) says when it may try again; only the first join to a
// nameplate by the address it was issued to passes whatever the budget (a
// host whose neighbours guess still pairs: it reveals nothing it was not
// told).
JoinStatus check_join(Registry& r, Kind kind, const std::string& key, int slot,
                      const boost::asio::ip::address& client, std::chrono::seconds* retry_after = nullptr);

struct JoinResult {
  JoinStatus status = JoinStatus::joined;
  ConnPtr partner;                         // set when this connection arrived second
  std::list<std::string> partner_pending;  // to be delivered to this connection first
  std::vector<std::pair<ConnPtr, boost::beast::websocket::close_reason>> evicted;  // to be closed
  bool replaced = false;  // an older connection on the same side was evicted
};

// Enters `c` into its nameplate or channel. On a channel the newest connection
// of a side wins. A connection that would be left alone is refused, changing
// nothing, when its address has too many alone already.
JoinResult join(Registry& r, const ConnPtr& c);

// Marks `c` as open for writes from its partner; returns that partner.
ConnPtr mark_writable(Registry& r, const ConnPtr& c);

// What to do with a message `c` just read.
struct Handoff {
  enum { ended, held, overflow, deliver, wait } action;
  ConnPtr target;  // deliver: the partner to write to
};
// Ended: `c` was evicted. Without a partner the message is copied and held
// for it (overflow when that would pass max_bytes_before_ready, or the
// message count, with what `c` sent unheld); with a partner that is not
// writable yet, the caller waits for it.
Handoff hand_off(Registry& r, Conn& c, boost::asio::const_buffer message);

// Counts `messages` of `bytes` that `c` read and does not forward (text,
// pings, pongs) while it has no partner (`held`), or overflow when that
// passes the same bounds as hand_off; `deliver` (nothing counted) once it has
// a partner, `ended` once it was evicted. Called on c's strand.
Handoff count_unheld(Registry& r, Conn& c, std::size_t messages, std::size_t bytes);

// The partner once it may be written to; `gone` when `c` was evicted or its
// partner left.
struct WritablePartner {
  bool gone = false;
  ConnPtr partner;
};
WritablePartner writable_partner(Registry& r, const Conn& c);

// Takes `c` out of its channel when it is still waiting alone, so that a
// partner arriving from now on waits for a fresh connection instead of
// meeting one about to close; false (nothing changed) once it has met its
// partner or has gone. Its task then ends as for any eviction. The first
// side of a pairing takes its nameplate along, as when it leaves.
bool evict_if_alone(Registry& r, const ConnPtr& c);

// A connection whose request is still to come may be closed to make room
// until end_opening (which may come more than once).
void add_opening(Registry& r, std::shared_ptr<Opening> o);
void end_opening(Registry& r, const Opening& o);

// When the relay is full: the connection to close so that a newcomer from
// `client` fits (eviction.hpp), already out of the tables (a waiter as by
// evict_if_alone); the caller closes it. None when nobody holds enough more.
std::optional<Evictable> make_room(Registry& r, const boost::asio::ip::address& client);

// Removes `c`; returns its partner (now evicted), which must be closed.
ConnPtr leave(Registry& r, const ConnPtr& c);

// Lets no connection join from now on.
void stop_joining(Registry& r);
std::vector<ConnPtr> all_connections(Registry& r);
// Once the event loop has stopped for good: the tasks of connections that
// did not close in time never run again, so nothing would cut the links
// between partners, and each pair would keep the other alive.
void unlink_all(Registry& r);

}  // namespace kiv::relay
