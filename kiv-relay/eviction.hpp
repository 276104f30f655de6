#pragma once
// Which connections a full relay may close to let a newcomer in, and which
// one it closes. Evictable are the connections that hold a place without
// using it yet: one waiting alone for its partner (a session side, the first
// side of a pairing) and one that has not finished its request (TLS handshake
// or request head still coming: a slow client, or one that never means to
// finish). A joined pair is a session in use and is never evicted.
//
// The place comes from whoever holds the most: the block (IPv4 /24, IPv6
// /48) with the most evictable connections, and in it the address (IPv6:
// /64) with the most, which gives up the connection it has held longest.
// A holder gives one up only when it holds at least kMinEvictable and at
// least two more than the newcomer's own holds (block against block, or,
// within the newcomer's own block, address against address). So a newcomer
// never takes from someone holding no more than itself: each eviction leaves
// the holdings more even, evicted connections coming back cannot push each
// other out in turn, and a NAT with many hosts waiting loses them only to
// newcomers who hold less, never to its own reconnecting hosts.
//
// Guarded by the registry's lock. Entries exist only for open connections,
// so the table is as bounded as they are.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "connection.hpp"

namespace kiv::relay {

// A holder with fewer evictable connections keeps them all.
inline constexpr std::size_t kMinEvictable = 4;

enum class EvictableKind : std::uint8_t { request, waiting_channel, waiting_pairing };

struct Evictable {
  EvictableKind kind = EvictableKind::request;
  std::shared_ptr<Conn> waiter;      // waiting_channel, waiting_pairing
  std::shared_ptr<Opening> opening;  // request
};

struct EvictionTable {
  using Ranking = std::set<std::pair<std::size_t, boost::asio::ip::address>>;  // the most at the end
  struct Block {
    std::size_t held = 0;
    std::unordered_map<boost::asio::ip::address, std::map<std::uint64_t, Evictable>> addresses;  // by id: oldest first
    Ranking ranking;  // its addresses
  };
  std::unordered_map<boost::asio::ip::address, Block> blocks;
  Ranking ranking;  // the blocks
  std::size_t size = 0;
};

// `client` is a client_key; `id` the connection's, unique and growing with
// arrival.
void add_evictable(EvictionTable& t, const boost::asio::ip::address& client, std::uint64_t id, Evictable e);
// False when it was not there (taken as a victim already).
bool remove_evictable(EvictionTable& t, const boost::asio::ip::address& client, std::uint64_t id);

// The connection to close for a newcomer from `client`, taken out of the
// table; none when nobody holds enough more than the newcomer.
std::optional<Evictable> take_victim(EvictionTable& t, const boost::asio::ip::address& client);

// How many evictable connections `client`'s address holds, and its block.
std::pair<std::size_t, std::size_t> evictable_held(const EvictionTable& t, const boost::asio::ip::address& client);

}  // namespace kiv::relay
