#pragma once
// WebSocket traffic for kiv-relay-load-bench: connections from chosen
// loopback source addresses (each stands for another client machine), an
// echo loop, a sender that keeps a window of messages in flight and records
// their round trips, and a flood that writes frames and reads nothing.

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/growable_bytes.hpp"
#include "net/ws_frame.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// 127.`block`.x.y, a distinct address for each n below 62,500.
inline asio::ip::address_v4 loopback_source(int block, int n) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
      127, static_cast<unsigned char>(block), static_cast<unsigned char>(1 + n / 250),
      static_cast<unsigned char>(1 + n % 250)});
}

// A random valid routing id (26 lower-case base32 characters).
inline std::string random_routing_id(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id(26, 'a');
  for (auto& c : id) c = kAlphabet[rng() % 32];
  return id;
}

// A driver holding many connections needs a descriptor for each: the soft
// limit goes up to the hard one.
inline void raise_descriptor_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A WebSocket opened, or why not ("HTTP 429", "connect: ...").
struct Opened {
  std::unique_ptr<Ws> ws;
  std::string refusal;
};

// Opens ws://127.0.0.1:port`target` from `source` within `deadline`.
inline asio::awaitable<Opened> open_ws(std::uint16_t port, std::string target, asio::ip::address_v4 source,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  auto& stream = beast::get_lowest_layer(*ws);
  boost::system::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return Opened{nullptr, "bind: " + ec.message()};
  stream.expires_after(deadline);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple_awaitable);
  if (cec) co_return Opened{nullptr, "connect: " + cec.message()};
  stream.socket().set_option(tcp::no_delay(true), ec);
  ws->read_message_max(1 << 20);
  ws->binary(true);
  websocket::response_type res;
  auto [hec] = co_await ws->async_handshake(res, fmt::format("127.0.0.1:{}", port), target, tuple_awaitable);
  if (hec) {
    std::string why = res.result_int() != 0 ? fmt::format("HTTP {}", res.result_int()) : "upgrade: " + hec.message();
    co_return Opened{nullptr, why};
  }
  stream.expires_never();
  co_return Opened{std::move(ws), {}};
}

// Reads one message: the relay's "ready" notice, once the partner is there.
// A timeout after `deadline`.
inline asio::awaitable<boost::system::error_code> wait_for_ready(Ws& ws, std::chrono::milliseconds deadline) {
  beast::flat_buffer buf;
  beast::get_lowest_layer(ws).expires_after(deadline);
  auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  co_return ec;
}

// Reads (and drops) messages until the connection ends: "close CODE" when
// the server closed it, else the error that ended it.
inline asio::awaitable<std::string> read_until_closed(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (ec == websocket::error::closed) co_return fmt::format("close {}", ws.reason().code);
    if (ec) co_return ec.message();
    buf.consume(n);
  }
}

// Sends every binary message back as it came; text is dropped. Counts into
// `echoed` when given.
inline asio::awaitable<void> echo_messages(Ws& ws, std::uint64_t* echoed) {
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (rec) co_return;
    if (ws.got_binary()) {
      ws.binary(true);
      auto [wec, m] = co_await ws.async_write(buf.cdata(), tuple_awaitable);
      if (wec) co_return;
      if (echoed) ++*echoed;
    }
    buf.consume(n);
  }
}

// Round trips seen by the senders of one run.
struct RoundTrips {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::int64_t> ns;
  std::int64_t worst_ns = 0;
  // Connections that ended while their sender still ran, and the first reason.
  std::uint64_t dropped = 0;
  std::string first_drop;

  void add(std::int64_t t) {
    ++count;
    ns.push_back(t);
    worst_ns = std::max(worst_ns, t);
  }
  void restart() {
    count = bytes = 0;
    ns.clear();
    worst_ns = 0;
  }
  // The p-th fraction in microseconds (the vector gets sorted).
  double percentile_us(double p) {
    if (ns.empty()) return 0;
    std::sort(ns.begin(), ns.end());
    return static_cast<double>(ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1))]) / 1000.0;
  }
};

// One connection's sender: at most `limit` messages of `size` bytes in flight,
// each carrying its send time, until `stop`.
struct Window {
  std::size_t size;
  int limit;
  int in_flight = 0;
  bool stop = false;
  asio::steady_timer* waiting = nullptr;  // the sender's, while it waits for a slot

  void halt() {
    stop = true;
    if (waiting) waiting->cancel();
  }
};

inline asio::awaitable<void> send_window(Ws& ws, Window& w) {
  std::vector<char> msg(std::max(w.size, sizeof(std::int64_t)), 'x');
  asio::steady_timer slot(co_await asio::this_coro::executor);
  w.waiting = &slot;
  while (!w.stop) {
    if (w.in_flight >= w.limit) {
      slot.expires_at(Clock::time_point::max());
      co_await slot.async_wait(tuple_awaitable);
      continue;
    }
    std::int64_t t = now_ns();
    std::memcpy(msg.data(), &t, sizeof t);
    ++w.in_flight;
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), tuple_awaitable);
    if (ec) break;
  }
  w.waiting = nullptr;
}

// The same connection's receiver: each binary message that comes back ends
// a round trip and frees a slot.
inline asio::awaitable<void> receive_window(Ws& ws, Window& w, RoundTrips& trips) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (ec) {
      if (!w.stop) {
        ++trips.dropped;
        if (trips.first_drop.empty())
          trips.first_drop = ec == websocket::error::closed ? fmt::format("close {}", ws.reason().code) : ec.message();
      }
      break;
    }
    if (ws.got_binary() && n >= sizeof(std::int64_t)) {
      std::int64_t t;
      std::memcpy(&t, buf.cdata().data(), sizeof t);
      trips.add(now_ns() - t);
      trips.bytes += n;
      --w.in_flight;
      if (w.waiting) w.waiting->cancel();
    }
    buf.consume(n);
  }
  w.halt();
}

// `count` frames as a client sends them (masked), or as a server does.
inline std::string frames(kiv::ws_frame::Opcode op, std::string_view payload, int count, bool masked = true) {
  kiv::GrowableBytes out;
  for (int i = 0; i < count; ++i) {
    const auto key = kiv::ws_frame::new_mask_key();
    kiv::ws_frame::append_frame(out, op, true, kiv::as_bytes(payload), masked ? &key : nullptr);
  }
  return std::string(kiv::as_text(out.contents()));
}

// What a flood did: the bytes the peer's socket took, for how long, and what
// ended it early (empty: it went on to its end).
struct Flood {
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string ended_by;
};

// Writes `chunk` to `socket` over and over, reading nothing, for `length` or
// until `cap` bytes went, whichever comes first, or until the connection ends.
inline asio::awaitable<Flood> flood(tcp::socket& socket, std::string_view chunk, std::chrono::milliseconds length,
                                    std::uint64_t cap) {
  Flood f;
  const auto start = Clock::now();
  // Ends a write that waits for the peer; one that completed just before is
  // caught by the loop's own look at the time. The timer may have fired just
  // as the flood ended: then it touches nothing.
  auto flooding = std::make_shared<bool>(true);
  asio::steady_timer stop(co_await asio::this_coro::executor, start + length);
  stop.async_wait([&socket, flooding](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec && *flooding) socket.cancel(ignored);
  });
  while (f.bytes < cap && Clock::now() < start + length) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk.data(), chunk.size()), tuple_awaitable);
    f.bytes += n;
    if (ec) {
      if (ec != asio::error::operation_aborted) f.ended_by = ec.message();
      break;
    }
  }
  *flooding = false;
  stop.cancel();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return f;
}

// Runs `io` until `done()`, `limit` has passed or nothing is left to run;
// whether `done()` came true.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until || io.stopped()) return false;
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kiv::bench
