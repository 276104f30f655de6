/*
 * Keeps evictable connections ranked at two levels, blocks in the table and addresses within each
 * block, so the largest holder is read off the end of a sorted set without a scan. Adding and
 * removing update the counts and both rankings together, and choosing a victim reads those
 * rankings, then removes through the same path. Nothing here locks or closes a connection; that is
 * left to the caller.
 */
#include "eviction.hpp"

#include "address_limits.hpp"

namespace kiv::relay {

namespace ip = boost::asio::ip;

namespace {

std::size_t held_by(const EvictionTable::Block& b, const ip::address& client) {
  auto it = b.addresses.find(client);
  return it == b.addresses.end() ? 0 : it->second.size();
}

// Moves `key` in `ranking` from `before` to `after` held (0: not ranked).
void rerank(EvictionTable::Ranking& ranking, const ip::address& key, std::size_t before, std::size_t after) {
  // The old count is part of the set's key, so a wrong `before` would leave a stale entry behind.
  if (before > 0) ranking.erase({before, key});
  if (after > 0) ranking.insert({after, key});
}

// The one whose share is the largest: the last of the ranking.
const ip::address* top(const EvictionTable::Ranking& ranking) {
  return ranking.empty() ? nullptr : &ranking.rbegin()->second;
}

// Whether a holder of `held` gives one up to a newcomer whose side holds
// `newcomer`.
bool gives_up(std::size_t held, std::size_t newcomer) { return held >= kMinEvictable && held >= newcomer + 2; }

}  // namespace

void add_evictable(EvictionTable& t, const ip::address& client, std::uint64_t id, Evictable e) {
  const ip::address block_id = block_key(client);
  EvictionTable::Block& b = t.blocks[block_id];
  auto& mine = b.addresses[client];
  // An id already present changes nothing, so the counts and rankings must not move either.
  if (!mine.emplace(id, std::move(e)).second) return;
  rerank(b.ranking, client, mine.size() - 1, mine.size());
  rerank(t.ranking, block_id, b.held, b.held + 1);
  ++b.held;
  ++t.size;
}

bool remove_evictable(EvictionTable& t, const ip::address& client, std::uint64_t id) {
  const ip::address block_id = block_key(client);
  auto bit = t.blocks.find(block_id);
  if (bit == t.blocks.end()) return false;
  EvictionTable::Block& b = bit->second;
  auto ait = b.addresses.find(client);
  if (ait == b.addresses.end() || ait->second.erase(id) == 0) return false;
  // The id is already erased, so the old count is the present size plus one.
  rerank(b.ranking, client, ait->second.size() + 1, ait->second.size());
  if (ait->second.empty()) b.addresses.erase(ait);
  rerank(t.ranking, block_id, b.held, b.held - 1);
  --b.held;
  --t.size;
  if (b.held == 0) t.blocks.erase(bit);
  return true;
}

std::optional<Evictable> take_victim(EvictionTable& t, const ip::address& client) {
  const ip::address* block_id = top(t.ranking);
  if (!block_id) return std::nullopt;
  const ip::address own_block = block_key(client);
  EvictionTable::Block& b = t.blocks.at(*block_id);
  const ip::address* victim = nullptr;
  if (*block_id != own_block) {
    auto own = t.blocks.find(own_block);
    // With 3 held by the newcomer's block, a block holding 5 gives one up, one holding 4 does not.
    if (gives_up(b.held, own == t.blocks.end() ? 0 : own->second.held)) victim = top(b.ranking);
  } else if (const ip::address* address = top(b.ranking); address && *address != client) {
    if (gives_up(held_by(b, *address), held_by(b, client))) victim = address;
  }
  if (!victim) return std::nullopt;
  // Copied, since the removal below erases the ranking entry `victim` points into.
  const ip::address address = *victim;
  auto& oldest = b.addresses.at(address);
  const std::uint64_t id = oldest.begin()->first;
  Evictable e = std::move(oldest.begin()->second);
  remove_evictable(t, address, id);
  return e;
}

std::pair<std::size_t, std::size_t> evictable_held(const EvictionTable& t, const ip::address& client) {
  auto it = t.blocks.find(block_key(client));
  if (it == t.blocks.end()) return {0, 0};
  return {held_by(it->second, client), it->second.held};
}

}  // namespace kiv::relay
