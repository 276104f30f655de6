#pragma once
// One relayed WebSocket: its stream, the executor its I/O runs on, and what the
// registry keeps about it (its partner, and messages held until the partner
// arrives).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/coalescing_stream.hpp"
#include "net/relay_protocol.hpp"
#include "net/ws_link.hpp"

namespace kiv::relay {

inline constexpr const char* kLog = "kiv_relay";
// Failures come back as values: a connection's end is not exceptional.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Time allowed for writing an HTTP answer and for the WebSocket closing
// handshake. Everything before the request is read has one deadline of its
// own (Config::request_timeout).
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// A connection that has not finished its request yet (TLS handshake, request
// head): a full relay may close it to let a newcomer in (eviction.hpp).
struct Opening {
  Opening(boost::asio::any_io_executor s, std::uint64_t id_, boost::asio::ip::address client_)
      : strand(std::move(s)), id(id_), client(std::move(client_)) {}

  boost::asio::any_io_executor strand;
  std::uint64_t id;
  boost::asio::ip::address client;  // as Arrival::client
  // On the strand only: the stream being read from while it opens (each
  // step that owns it in turn points here while it waits on it), and whether
  // it was closed to make room.
  boost::beast::tcp_stream* stream = nullptr;
  bool evicted = false;
};

// Points the Opening at the stream one step is reading from, for as long as
// this lives. The stream must outlive it and not be moved meanwhile.
struct OpeningWatch {
  OpeningWatch(Opening* o, boost::beast::tcp_stream& stream) : opening(o) {
    if (opening) opening->stream = &stream;
  }
  OpeningWatch(const OpeningWatch&) = delete;
  OpeningWatch& operator=(const OpeningWatch&) = delete;
  ~OpeningWatch() {
    if (opening) opening->stream = nullptr;
  }
  Opening* opening;
};

// What the relay knows of a connection before reading its request.
struct Arrival {
  std::uint64_t id = 0;
  boost::asio::ip::address client;  // as the per-address limits count it (client_key)
  // For the PROXY header, the TLS handshake, the request and the upgrade.
  std::chrono::steady_clock::time_point deadline;
  // Until the request is in; none before the client is known.
  std::shared_ptr<Opening> opening;
};

// A connection before the WebSocket upgrade. Under TLS, writes go through the
// coalescing layer, so a burst of forwarded messages leaves in one send.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<CoalescingStream>;

enum class Kind { pair, channel };

// Everything that touches `link` runs on `strand` (the event loop's own
// executor when a single thread runs it, so both sides of a channel share
// it). The connection's own task reads from it; writes (its partner's
// messages, answers to pings, keep-alive pings, the close frame) are made in
// place on the strand and never wait, so they cannot overlap; closes may come
// from anywhere but go through close_once on the strand.
struct Conn {
  Conn(boost::asio::any_io_executor s, Kind k, std::string key_, int slot_, std::uint64_t id_,
       boost::asio::ip::address client_)
      : strand(s),
        wake_timer(s),
        alone_timer(s),
        idle_timer(s),
        kind(k),
        key(std::move(key_)),
        slot(slot_),
        id(id_),
        client(client_) {}

  boost::asio::any_io_executor strand;
  std::optional<WsLink> link;  // from the upgrade on
  boost::asio::steady_timer wake_timer;
  boost::asio::steady_timer alone_timer;  // how long a channel connection has waited alone
  boost::asio::steady_timer idle_timer;   // checks every half idle limit that something arrived
  Kind kind;
  std::string key;
  int slot;  // channel: 0 host, 1 client; pairing: order of arrival
  std::uint64_t id;
  boost::asio::ip::address client;  // as Arrival::client

  // On the strand only.
  bool close_received = false;  // the peer's close frame came
  bool woken = false;
  // Sent before a partner came and not held for it (text, pings, pongs)
  // since the last idle check. It counts toward what a connection may send
  // before "ready" beside what is held (Registry::max_bytes_before_ready),
  // one idle check at a time, so that a keepalive kept up for hours never
  // adds up while a flood passes the bound at once.
  std::size_t unheld_messages = 0;
  std::size_t unheld_bytes = 0;

  // Guarded by Registry::mutex.
  std::shared_ptr<Conn> partner;
  bool writable = false;  // the partner may write to this connection
  bool evicted = false;   // replaced, or its partner left: the task ends
  bool waiting = false;   // in its slot without a partner; counted per client address
  // Messages read before a partner arrived. A list, since an empty deque
  // already holds a block of its own and most connections never use this.
  std::list<std::string> pending;
  std::size_t pending_bytes = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A close frame with one of the relay's close codes and a reason text.
inline boost::beast::websocket::close_reason close_with(std::uint16_t code, std::string_view text) {
  return {static_cast<boost::beast::websocket::close_code>(code), text};
}

}  // namespace kiv::relay
