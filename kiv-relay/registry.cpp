#include "registry.hpp"

#include "net/relay_protocol.hpp"

namespace kiv::relay {

namespace {

// Messages one connection may send before its peer arrives, whatever their
// size (an empty message still costs a list node).
constexpr std::size_t kMaxPendingMessages = 16;
constexpr std::size_t kMaxLiveNameplates = 1000000;

bool expired(const NameplateEntry& e, Clock::time_point now) { return now >= e.expires; }

// The gauges follow the tables at every change, under the registry's lock.
void count_nameplates(Registry& r) { r.gauges.nameplates.store(r.nameplates.size(), std::memory_order_relaxed); }
void count_budgets(Registry& r) {
  r.gauges.join_budgets.store(r.budget.addresses.size() + r.budget.blocks.size(), std::memory_order_relaxed);
}

int sides(const ChannelEntry& e) { return (e.slots[0] ? 1 : 0) + (e.slots[1] ? 1 : 0); }

// A channel went from `before` to `after` sides present.
void count_channel(Registry& r, int before, int after) {
  if (before == after) return;
  auto gauge = [&r](int n) -> std::atomic<std::size_t>* {
    return n == 1 ? &r.gauges.waiting_channels : n == 2 ? &r.gauges.joined_channels : nullptr;
  };
  if (auto* g = gauge(before)) g->fetch_sub(1, std::memory_order_relaxed);
  if (auto* g = gauge(after)) g->fetch_add(1, std::memory_order_relaxed);
}

void purge_expired_nameplates(Registry& r, Clock::time_point now) {
  while (!r.expiry_order.empty() && r.expiry_order.front().first <= now) {
    auto [when, name] = std::move(r.expiry_order.front());
    r.expiry_order.pop_front();
    auto it = r.nameplates.find(name);
    // A reissued nameplate has a later expiry; one with live connections stays
    // reserved until they leave.
    if (it != r.nameplates.end() && it->second.expires == when && !it->second.slots[0] && !it->second.slots[1])
      r.nameplates.erase(it);
  }
  count_nameplates(r);
}

// Whether a pairing connection may take a place on nameplate `key`: only an
// issued one, before it expires, while fewer than two connections have come.
JoinStatus pairing_status(const Registry& r, const std::string& key, Clock::time_point now) {
  auto it = r.nameplates.find(key);
  if (it == r.nameplates.end() || expired(it->second, now)) return JoinStatus::not_found;
  const auto& e = it->second;
  // Consumed. (When either leaves, the nameplate goes.)
  if (e.slots[0] && e.slots[1]) return JoinStatus::conflict;
  return JoinStatus::joined;
}

// Whether `client` is the address `key` was issued to, joining it first.
bool claimants_own_join(const Registry& r, const std::string& key, const boost::asio::ip::address& client,
                        Clock::time_point now) {
  auto it = r.nameplates.find(key);
  if (it == r.nameplates.end() || expired(it->second, now)) return false;
  const auto& e = it->second;
  return !e.slots[0] && !e.slots[1] && !e.claimant.is_unspecified() && e.claimant == client;
}

// Keeps waiting_by_address and the eviction table in step with the
// connections' `waiting` flags.
void set_waiting(Registry& r, const ConnPtr& c, bool waiting) {
  if (c->waiting == waiting) return;
  c->waiting = waiting;
  if (waiting) {
    ++r.waiting_by_address[c->client];
    const auto kind = c->kind == Kind::pair ? EvictableKind::waiting_pairing : EvictableKind::waiting_channel;
    add_evictable(r.evictable, c->client, c->id, {kind, c, nullptr});
    return;
  }
  remove_evictable(r.evictable, c->client, c->id);
  auto it = r.waiting_by_address.find(c->client);
  if (it != r.waiting_by_address.end() && --it->second == 0) r.waiting_by_address.erase(it);
}

// Whether `client` may have one more connection waiting alone; `replaced`,
// when set, is the connection the newcomer takes the place of: if that one
// was waiting for the same address, the count stays as it is.
bool may_wait(const Registry& r, const boost::asio::ip::address& client, const Conn* replaced) {
  auto it = r.waiting_by_address.find(client);
  std::size_t held = it == r.waiting_by_address.end() ? 0 : it->second;
  if (replaced && replaced->waiting && replaced->client == client && held > 0) --held;
  return held < r.max_waiting_per_address;
}

// Whether a newcomer in `slot` of channel `e` (absent: a new channel) would be
// alone: no partner there, or only the partner of the connection it
// replaces, which goes too.
bool alone_on_channel(const ChannelEntry* e, int slot) {
  if (!e) return true;
  const ConnPtr& partner = e->slots[1 - slot];
  const ConnPtr& old = e->slots[slot];
  return !partner || (old && partner->partner == old);
}

// Whether a newcomer from `client` in `slot` of channel `key` would pass the
// limit of connections waiting alone.
bool channel_wait_refused(const Registry& r, const std::string& key, int slot, const boost::asio::ip::address& client) {
  auto it = r.channels.find(key);
  const ChannelEntry* e = it == r.channels.end() ? nullptr : &it->second;
  return alone_on_channel(e, slot) && !may_wait(r, client, e ? e->slots[slot].get() : nullptr);
}

// Frees the channel slots that `c` and its `partner` (if any) still hold; the
// channel goes with its last connection.
void vacate_channel(Registry& r, const Conn& c, const Conn* partner) {
  auto it = r.channels.find(c.key);
  if (it == r.channels.end()) return;
  auto& e = it->second;
  const int sides_before = sides(e);
  if (e.slots[c.slot].get() == &c) e.slots[c.slot] = nullptr;
  if (partner && e.slots[1 - c.slot].get() == partner) e.slots[1 - c.slot] = nullptr;
  count_channel(r, sides_before, sides(e));
  if (!e.slots[0] && !e.slots[1]) r.channels.erase(it);
}

// Releases the nameplate whose slot `c` holds (none when it holds none).
void release_nameplate(Registry& r, const ConnPtr& c) {
  auto it = r.nameplates.find(c->key);
  if (it == r.nameplates.end() || it->second.slots[c->slot] != c) return;
  r.nameplates.erase(it);
  count_nameplates(r);
}

// Takes a connection waiting alone out of its place, as evict_if_alone.
bool evict_alone(Registry& r, const ConnPtr& c) {
  if (!c->waiting || c->evicted || c->partner) return false;
  c->evicted = true;
  set_waiting(r, c, false);
  c->pending.clear();
  c->pending_bytes = 0;
  if (c->kind == Kind::pair) release_nameplate(r, c);
  else vacate_channel(r, *c, nullptr);
  return true;
}

// Whether `c`, still without a partner, may send `messages` more of `bytes`:
// what it holds and what it sent unheld count together.
bool within_ready_bounds(const Registry& r, const Conn& c, std::size_t messages, std::size_t bytes) {
  return c.pending.size() + c.unheld_messages + messages <= kMaxPendingMessages &&
         c.pending_bytes + c.unheld_bytes + bytes <= r.max_bytes_before_ready;
}

void link(Registry& r, Conn& newcomer, const ConnPtr& self, const ConnPtr& other, JoinResult& out) {
  set_waiting(r, other, false);
  newcomer.partner = other;
  other->partner = self;
  out.partner = other;
  out.partner_pending = std::move(other->pending);
  other->pending.clear();
  other->pending_bytes = 0;
}

}  // namespace

bool valid_nameplate(std::string_view nameplate) {
  if (nameplate.empty() || nameplate.size() > 12 || nameplate.front() == '0') return false;
  for (char c : nameplate)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> issue_nameplate(Registry& r, std::chrono::milliseconds lifetime,
                                           const boost::asio::ip::address& claimant) {
  std::lock_guard lock(r.mutex);
  const auto now = r.now();
  purge_expired_nameplates(r, now);
  if (r.nameplates.size() >= kMaxLiveNameplates) return std::nullopt;
  int digits = nameplate_digits(r.space, r.nameplates.size(), now);
  for (int attempt = 1;; ++attempt) {
    // Live nameplates fill a tenth of the range at most, so collisions are
    // rare; a long run of them means the range is too small anyway.
    if (attempt % 16 == 0 && digits < kMaxNameplateDigits) ++digits;
    auto [low, high] = nameplate_range(digits);
    std::string name = std::to_string(std::uniform_int_distribution<std::uint64_t>(low, high)(r.rng));
    auto [it, inserted] = r.nameplates.try_emplace(name);
    if (!inserted) continue;
    it->second.expires = now + lifetime;
    it->second.claimant = claimant;
    r.expiry_order.emplace_back(it->second.expires, name);
    count_nameplates(r);
    r.gauges.nameplate_digits.store(static_cast<std::size_t>(digits), std::memory_order_relaxed);
    return name;
  }
}

void set_nameplate_lifetime(Registry& r, std::chrono::milliseconds lifetime) {
  std::lock_guard lock(r.mutex);
  r.space.lifetime = lifetime;
  r.budget.lifetime = lifetime;
}

JoinStatus check_join(Registry& r, Kind kind, const std::string& key, int slot,
                      const boost::asio::ip::address& client, std::chrono::seconds* retry_after) {
  std::lock_guard lock(r.mutex);
  if (kind == Kind::pair) {
    const auto now = r.now();
    // Decided before looking the nameplate up: the answer to a slowed client
    // must not depend on whether its guess was right.
    const bool pressed = guessing(r.space, r.nameplates.size(), now);
    auto wait = claimants_own_join(r, key, client, now) ? std::nullopt
                                                         : failed_join_wait(r.budget, client, now, pressed);
    count_budgets(r);
    if (wait) {
      if (retry_after) *retry_after = retry_seconds(*wait);
      return JoinStatus::slowed;
    }
    JoinStatus st = pairing_status(r, key, now);
    if (st == JoinStatus::not_found || st == JoinStatus::conflict) {
      note_failed_join(r.space, now);
      charge_failed_join(r.budget, client, now);
      count_budgets(r);
    }
    if (st != JoinStatus::joined) return st;
    const auto& e = r.nameplates.find(key)->second;
    if (!e.slots[0] && !e.slots[1] && !may_wait(r, client, nullptr)) return JoinStatus::waiting_limit;
    return JoinStatus::joined;
  }
  return channel_wait_refused(r, key, slot, client) ? JoinStatus::waiting_limit : JoinStatus::joined;
}

JoinResult join(Registry& r, const ConnPtr& c) {
  JoinResult out;
  std::lock_guard lock(r.mutex);
  if (r.stopping) {
    out.status = JoinStatus::stopping;
    return out;
  }
  if (c->kind == Kind::pair) {
    out.status = pairing_status(r, c->key, r.now());
    if (out.status != JoinStatus::joined) return out;
    auto& e = r.nameplates.find(c->key)->second;
    const int slot = e.slots[0] ? 1 : 0;
    auto& other = e.slots[1 - slot];
    if (!other && !may_wait(r, c->client, nullptr)) {
      out.status = JoinStatus::waiting_limit;
      return out;
    }
    c->slot = slot;
    e.slots[slot] = c;
    if (other) {
      link(r, *c, c, other, out);
    } else {
      set_waiting(r, c, true);
    }
    return out;
  }

  int s_ = c->slot;
  if (channel_wait_refused(r, c->key, s_, c->client)) {
    out.status = JoinStatus::waiting_limit;
    return out;
  }
  auto& e = r.channels[c->key];
  const int sides_before = sides(e);
  ConnPtr partner = e.slots[1 - s_];
  if (ConnPtr old = e.slots[s_]) {
    // Newest wins. Its partner had a session with the replaced connection
    // that cannot continue; it is closed too so both sides start afresh.
    old->evicted = true;
    set_waiting(r, old, false);
    out.evicted.push_back({old, close_with(relay_protocol::kCloseReplaced, "replaced by a newer connection")});
    out.replaced = true;
    if (partner && partner->partner == old) {
      partner->evicted = true;
      partner->partner = nullptr;
      out.evicted.push_back({partner, close_with(relay_protocol::kCloseNormal, "peer replaced")});
      e.slots[1 - s_] = nullptr;
      partner = nullptr;
    }
    old->partner = nullptr;
  }
  e.slots[s_] = c;
  if (partner) link(r, *c, c, partner, out);
  else set_waiting(r, c, true);
  count_channel(r, sides_before, sides(e));
  return out;
}

ConnPtr mark_writable(Registry& r, const ConnPtr& c) {
  std::lock_guard lock(r.mutex);
  c->writable = true;
  return c->partner;
}

Handoff hand_off(Registry& r, Conn& c, boost::asio::const_buffer message) {
  std::lock_guard lock(r.mutex);
  if (c.evicted) return {Handoff::ended};
  if (c.partner) return c.partner->writable ? Handoff{Handoff::deliver, c.partner} : Handoff{Handoff::wait};
  if (!within_ready_bounds(r, c, 1, message.size())) return {Handoff::overflow};
  c.pending.emplace_back(static_cast<const char*>(message.data()), message.size());
  c.pending_bytes += message.size();
  return {Handoff::held};
}

Handoff count_unheld(Registry& r, Conn& c, std::size_t messages, std::size_t bytes) {
  std::lock_guard lock(r.mutex);
  if (c.evicted) return {Handoff::ended};
  if (c.partner) return {Handoff::deliver, c.partner};
  if (!within_ready_bounds(r, c, messages, bytes)) return {Handoff::overflow};
  c.unheld_messages += messages;
  c.unheld_bytes += bytes;
  return {Handoff::held};
}

WritablePartner writable_partner(Registry& r, const Conn& c) {
  std::lock_guard lock(r.mutex);
  if (c.evicted || !c.partner) return {true};
  if (c.partner->writable) return {false, c.partner};
  return {};
}

bool evict_if_alone(Registry& r, const ConnPtr& c) {
  std::lock_guard lock(r.mutex);
  return evict_alone(r, c);
}

void add_opening(Registry& r, std::shared_ptr<Opening> o) {
  std::lock_guard lock(r.mutex);
  const auto client = o->client;
  const auto id = o->id;
  add_evictable(r.evictable, client, id, {EvictableKind::request, nullptr, std::move(o)});
}

void end_opening(Registry& r, const Opening& o) {
  std::lock_guard lock(r.mutex);
  remove_evictable(r.evictable, o.client, o.id);
}

std::optional<Evictable> make_room(Registry& r, const boost::asio::ip::address& client) {
  std::lock_guard lock(r.mutex);
  auto victim = take_victim(r.evictable, client);
  // The table holds exactly the connections waiting alone, so a waiter taken
  // from it is still alone.
  if (victim && victim->waiter && !evict_alone(r, victim->waiter)) return std::nullopt;
  return victim;
}

ConnPtr leave(Registry& r, const ConnPtr& c) {
  std::lock_guard lock(r.mutex);
  ConnPtr partner = std::move(c->partner);
  c->partner = nullptr;
  c->evicted = true;
  set_waiting(r, c, false);
  c->pending.clear();
  if (partner && partner->partner == c) {
    partner->partner = nullptr;
    partner->evicted = true;
    set_waiting(r, partner, false);
  } else {
    partner = nullptr;
  }
  if (c->kind == Kind::pair) {
    // Either side leaving ends the pairing, and a first side leaving alone
    // takes the nameplate with it: its host has gone, so a client joining
    // later is refused at once instead of waiting for nobody. (Its partner,
    // if any, was evicted above.)
    release_nameplate(r, c);
  } else {
    vacate_channel(r, *c, partner.get());
  }
  return partner;
}

void stop_joining(Registry& r) {
  std::lock_guard lock(r.mutex);
  r.stopping = true;
}

std::vector<ConnPtr> all_connections(Registry& r) {
  std::vector<ConnPtr> all;
  std::lock_guard lock(r.mutex);
  for (auto& [k, e] : r.nameplates)
    for (auto& c : e.slots)
      if (c) all.push_back(c);
  for (auto& [k, e] : r.channels)
    for (auto& c : e.slots)
      if (c) all.push_back(c);
  return all;
}

void unlink_all(Registry& r) {
  for (auto& c : all_connections(r)) {
    std::lock_guard lock(r.mutex);
    c->partner = nullptr;
    c->pending.clear();
  }
}

}  // namespace kiv::relay
