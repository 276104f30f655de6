/*
 * Limits failed joins with one `due` time per address and one per block, each in its own table.
 * failed_join_wait reads both levels before a join, and charge_failed_join moves both on after a
 * miss. Entries wait in `release_order` until they have refilled, or until a full table needs
 * their room.
 */
#include "join_budget.hpp"

#include <algorithm>

#include "address_limits.hpp"

namespace kiv::relay {

namespace ip = boost::asio::ip;

namespace {

std::unordered_map<ip::address, JoinBudget::Entry>& table(JoinBudget& b, BudgetLevel level) {
  return level == BudgetLevel::address ? b.addresses : b.blocks;
}

const FailedJoinLimit& limit(const JoinBudget& b, BudgetLevel level) {
  return level == BudgetLevel::address ? b.limits.address : b.limits.block;
}

// The time one failed join takes to refill: by default 10 minutes for an address and 2.5 for a
// block. The max turns a limit of 0 into 1 and so avoids a division by zero.
Clock::duration interval(const JoinBudget& b, BudgetLevel level) {
  return b.lifetime / std::max<std::uint32_t>(limit(b, level).per_lifetime, 1);
}

// Clients that share no block take two entries each, so the default capacity of 65536 holds 32768
// of them.
std::size_t entries(const JoinBudget& b) { return b.addresses.size() + b.blocks.size(); }

// Frees the queued entries that have refilled; one refilling still goes to
// the back. Each entry is queued at most once.
void release_due(JoinBudget& b, Clock::time_point now) {
  // `when` is a copy of `due` from the time of queuing, and later charges move only `due`. An
  // entry put back has a `when` after `now`, so the loop ends.
  while (!b.release_order.empty() && b.release_order.front().when <= now) {
    JoinBudget::Queued q = std::move(b.release_order.front());
    b.release_order.pop_front();
    auto& t = table(b, q.level);
    auto it = t.find(q.key);
    if (it == t.end()) continue;
    if (it->second.due <= now) {
      t.erase(it);
    } else {
      b.release_order.push_back({it->second.due, q.level, q.key});
    }
  }
}

// Makes room for one entry by forgiving the one queued longest.
void forget_oldest(JoinBudget& b) {
  while (!b.release_order.empty()) {
    JoinBudget::Queued q = std::move(b.release_order.front());
    b.release_order.pop_front();
    if (table(b, q.level).erase(q.key) > 0) {
      ++b.forgotten;
      return;
    }
  }
}

void charge(JoinBudget& b, BudgetLevel level, const ip::address& key, Clock::time_point now) {
  auto& t = table(b, level);
  auto it = t.find(key);
  if (it == t.end()) {
    // Only a new key needs room. At capacity one entry goes before one comes, so the total stays
    // the same.
    if (entries(b) >= b.capacity) forget_oldest(b);
    it = t.try_emplace(key).first;
  }
  JoinBudget::Entry& e = it->second;
  // Charged only after failed_join_wait let the join in, so this cannot be
  // refused; the burst only decides how far ahead `due` may run.
  (void)schedule_take(e.due, now, interval(b, level), limit(b, level).burst);
  // Follows schedule_take so that the queue gets the charged `due`.
  if (!e.queued) {
    e.queued = true;
    b.release_order.push_back({e.due, level, key});
  }
}

std::optional<Clock::duration> wait_at(JoinBudget& b, BudgetLevel level, const ip::address& key, Clock::time_point now,
                                       bool guessing) {
  auto& t = table(b, level);
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  const FailedJoinLimit& l = limit(b, level);
  // Guessing changes only the burst, by default from 5 to 1 for an address, and measures it
  // against the same `due`.
  return schedule_wait(it->second.due, now, interval(b, level), guessing ? l.burst_guessing : l.burst);
}

}  // namespace

std::optional<Clock::duration> failed_join_wait(JoinBudget& b, const ip::address& client, Clock::time_point now,
                                                bool guessing) {
  release_due(b, now);
  auto at_address = wait_at(b, BudgetLevel::address, client, now, guessing);
  auto at_block = wait_at(b, BudgetLevel::block, block_key(client), now, guessing);
  // Both levels must let the join in, so the longer wait counts: 3 and 7 minutes give 7.
  if (at_address && at_block) return std::max(*at_address, *at_block);
  return at_address ? at_address : at_block;
}

void charge_failed_join(JoinBudget& b, const ip::address& client, Clock::time_point now) {
  charge(b, BudgetLevel::address, client, now);
  charge(b, BudgetLevel::block, block_key(client), now);
}

}  // namespace kiv::relay
