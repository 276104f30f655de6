// Every WebSocket operation of the relay is here (the opening handshake,
// reads, writes, closes), so Beast's WebSocket code over the plain and the TLS
// stream is compiled in this one file.

#include "forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/new_allocator.hpp>
#include <tuple>
#include <type_traits>

#include "base/await.hpp"
#include "net/relay_protocol.hpp"
#include "rehash.hpp"
#include "server.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = relay_protocol;
using boost::system::error_code;

WebSocketCount::WebSocketCount(Server& s) : s(&s) { s.websockets.fetch_add(1); }
WebSocketCount::~WebSocketCount() {
  if (s) s->websockets.fetch_sub(1);
}

namespace {

template <class F>
auto visit_ws(Conn& c, F&& f) {
  if (auto* p = std::get_if<PlainWs>(&c.ws)) return f(*p);
  return f(std::get<TlsWs>(c.ws));
}

CoalescingStream& transport(PlainWs& ws) { return ws.next_layer(); }
CoalescingStream& transport(TlsWs& ws) { return ws.next_layer().next_layer(); }
std::uint64_t reads_started(Conn& c) {
  return visit_ws(c, [](auto& ws) { return transport(ws).reads_started(); });
}

// Checks a connection every half idle limit: when nothing at all arrived
// (pings included) since the last check, it is pinged, so that a live but
// quiet peer answers; when nothing arrived by the check after that either, it
// is cut off. One timer wait per half limit instead of a timer restart per
// message. Holds the connection weakly: freeing it cancels the wait. It keeps
// watching through the closing handshake, so a peer that sends a close frame
// and then never ends the TCP connection is cut off too.
//
// Its wait is allocated to size rather than from asio's per-thread cache:
// the cache hands out whatever block the last completed operation left,
// typically a write completion several times larger, and an idle connection
// would hold that block for as long as it stays idle.
struct IdleCheck {
  using allocator_type = boost::container::new_allocator<void>;
  allocator_type get_allocator() const { return {}; }

  Server* s;
  std::weak_ptr<Conn> weak;
  std::uint64_t reads = 0;
  bool pinged = false;

  void operator()(error_code ec) {
    if (ec) return;
    ConnPtr c = weak.lock();
    if (!c) return;
    const std::uint64_t now = reads_started(*c);
    // A read that delivered a message may not be followed by the next one
    // for a while (the partner is slow to take it): that counts too.
    if (now != reads || c->delivered) {
      reads = now;
      c->delivered = false;
      pinged = false;
    } else if (!pinged) {
      pinged = true;
      ping(c);
    } else {
      log::debug(log::Scope(kLog).with("conn", c->id), "nothing received for {} ms; cut off",
                 s->config.idle_timeout.count());
      visit_ws(*c, [](auto& ws) { transport(ws).close(); });
      return;
    }
    c->idle_timer.expires_after(s->config.idle_timeout / 2);
    c->idle_timer.async_wait(std::move(*this));
  }

  static void ping(const ConnPtr& c) {
    if (c->pinging || c->closing) return;
    visit_ws(*c, [&](auto& ws) {
      if (!ws.is_open()) return;  // closing: nothing may follow a close frame
      c->pinging = true;
      ws.async_ping({}, [weak = std::weak_ptr<Conn>(c)](error_code) {
        if (ConnPtr conn = weak.lock()) conn->pinging = false;
      });
    });
  }
};

// Called right after the upgrade, before anything reads: the first read to
// start is not yet a sign of traffic.
void watch_idle(Server& s, const ConnPtr& c) {
  IdleCheck check{&s, c, reads_started(*c) + 1};
  c->idle_timer.expires_after(s.config.idle_timeout / 2);
  c->idle_timer.async_wait(std::move(check));
}

template <class Ws, class Stream>
asio::awaitable<std::optional<Accepted>> accept_as(Server& s, Stream& stream, const Request& req, Kind kind,
                                                   std::string key, int slot, const Arrival& arrival,
                                                   const log::Scope& scope) {
  auto strand = beast::get_lowest_layer(stream).get_executor();
  auto c = std::make_shared<Conn>(strand, kind, std::move(key), slot, arrival.id, arrival.client);
  WebSocketCount count(s);
  auto& ws = c->ws.template emplace<Ws>(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  // The upgrade answer is part of setting up, so it has what is left of the
  // arrival's deadline; the closing handshake later gets the usual time.
  timeouts.handshake_timeout =
      std::max<Clock::duration>(arrival.deadline - Clock::now(), std::chrono::milliseconds(1));
  // Idleness is watched by watch_idle: Beast's own idle timer is restarted on
  // every read, which costs a timer cancellation and a handler per message.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(protocol::kMaxMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kiv-relay"); }));
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) {
    log::debug(scope, "websocket handshake failed: {}", aec.message());
    co_return std::nullopt;
  }
  timeouts.handshake_timeout = kHandshakeTimeout;
  ws.set_option(timeouts);
  auto path_scope = scope.with("path", kind == Kind::pair ? "pair" : (c->slot == 0 ? "host" : "client"));
  watch_idle(s, c);
  std::optional<Accepted> accepted(Accepted{std::move(c), std::move(path_scope), std::move(count)});
  co_return accepted;
}

std::atomic<std::int64_t>& gauge_for(Metrics& m, Kind k) {
  return k == Kind::pair ? m.pair_connections : m.channel_connections;
}

// Wakes the connection's task if it waits for its partner to become writable.
void wake(const ConnPtr& c) {
  asio::post(c->strand, [c] {
    c->woken = true;
    c->wake_timer.cancel();
  });
}

// One operation type for the plain and the TLS stream: awaiting it calls
// `initiate(ws, handler)` with the stream the connection holds.
template <class Initiate>
auto on_stream(Conn& c, Initiate initiate) {
  return await_op<void(error_code, std::size_t)>([conn = &c, init = std::move(initiate)](auto handler) mutable {
    visit_ws(*conn, [&](auto& ws) { init(ws, std::move(handler)); });
  });
}

// The next message into c.buffer, not yet started; awaiting it gives
// (error, bytes).
auto read_message(Conn& c) {
  return on_stream(c, [buffer = &c.buffer](auto& ws, auto handler) { ws.async_read(*buffer, std::move(handler)); });
}

// The write itself, not yet started; awaiting it gives (error, bytes).
auto write_message(Conn& c, asio::const_buffer data, bool binary) {
  return on_stream(c, [data, binary](auto& ws, auto handler) {
    ws.binary(binary);
    ws.async_write(data, std::move(handler));
  });
}

asio::awaitable<error_code> write_own(Conn& c, asio::const_buffer data, bool binary) {
  auto [ec, n] = co_await write_message(c, data, binary);
  co_return ec;
}

asio::awaitable<error_code> write_unless_closing(ConnPtr to, asio::const_buffer data, bool binary) {
  if (to->closing) co_return asio::error::operation_aborted;
  co_return co_await write_own(*to, data, binary);
}

// Writes one message to `to` on its own strand; completes back on the caller's.
// When both connections run on the same executor (one event-loop thread, no
// strands) it writes in place, saving two trips through the event loop.
asio::awaitable<error_code> write_to(ConnPtr to, asio::const_buffer data, bool binary) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (to->strand == here) co_return co_await write_unless_closing(std::move(to), data, binary);
  auto writing = write_unless_closing(to, data, binary);
  co_return co_await asio::co_spawn(to->strand, std::move(writing), asio::use_awaitable);
}

// Waits until the partner may be written to. Null: the connection was evicted
// or its partner left.
asio::awaitable<ConnPtr> wait_for_writable_partner(Server& s, const ConnPtr& c) {
  for (;;) {
    c->woken = false;
    WritablePartner found = writable_partner(s.registry, *c);
    if (found.gone) co_return nullptr;
    if (found.partner) co_return found.partner;
    if (!c->woken) {
      c->wake_timer.expires_at(Clock::time_point::max());
      co_await c->wake_timer.async_wait(use_tuple);
    }
  }
}

// Reads messages from `c` and forwards each binary one to the partner, one at a
// time: the next message is read only after the previous one was written, so
// a slow receiver stalls its sender instead of filling memory here.
asio::awaitable<void> forward(Server& s, ConnPtr c, log::Scope scope) {
  for (;;) {
    auto [ec, n] = co_await read_message(*c);
    if (ec) {
      if (ec == websocket::error::message_too_big) s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "connection ended: {}", ec.message());
      co_return;
    }
    c->delivered = true;
    bool binary = visit_ws(*c, [](auto& ws) { return ws.got_binary(); });
    if (!binary) {  // relay notices flow one way only; text from peers is dropped
      c->buffer.consume(n);
      continue;
    }
    Handoff handoff = hand_off(s.registry, *c, c->buffer.cdata());
    if (handoff.action == Handoff::ended) co_return;
    if (handoff.action == Handoff::overflow) {
      s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "too much data before the peer joined");
      close_once(c, close_with(protocol::kCloseLimit, "too much data before the peer joined"));
      co_return;
    }
    ConnPtr target = std::move(handoff.target);
    if (handoff.action == Handoff::wait) {
      target = co_await wait_for_writable_partner(s, c);
      if (!target) co_return;
    }
    if (!target) {  // kept for the partner to come
      c->buffer.consume(n);
      continue;
    }
    error_code wec;
    if (target->strand == c->strand) {
      // Both ends on this loop: the write is awaited right here, without the
      // coroutine frames write_to adds around it for every message.
      if (target->closing) {
        wec = asio::error::operation_aborted;
      } else {
        auto [ec_write, written] = co_await write_message(*target, c->buffer.cdata(), true);
        wec = ec_write;
      }
    } else {
      wec = co_await write_to(target, c->buffer.cdata(), true);
    }
    c->buffer.consume(n);
    if (wec) co_return;
    s.metrics.messages.fetch_add(1, std::memory_order_relaxed);
    s.metrics.bytes.fetch_add(n, std::memory_order_relaxed);
  }
}

}  // namespace

asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, PlainStream& stream, const Request& req,
                                                          Kind kind, std::string key, int slot, const Arrival& arrival,
                                                          const log::Scope& scope) {
  return accept_as<PlainWs>(s, stream, req, kind, std::move(key), slot, arrival, scope);
}

asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, TlsStream& stream, const Request& req,
                                                          Kind kind, std::string key, int slot, const Arrival& arrival,
                                                          const log::Scope& scope) {
  return accept_as<TlsWs>(s, stream, req, kind, std::move(key), slot, arrival, scope);
}

void close_once(const ConnPtr& c, websocket::close_reason reason) {
  asio::co_spawn(
      c->strand,
      [c, reason]() -> asio::awaitable<void> {
        if (c->closing) co_return;
        c->closing = true;
        co_await visit_ws(*c, [&](auto& ws) { return ws.async_close(reason, use_tuple); });
      },
      asio::detached);
}

asio::awaitable<void> run_websocket(Server& s, ConnPtr c, log::Scope scope) {
  auto& gauge = gauge_for(s.metrics, c->kind);
  gauge.fetch_add(1, std::memory_order_relaxed);

  JoinResult joined = join(s.registry, c);
  if (joined.replaced) s.metrics.replaced.fetch_add(1, std::memory_order_relaxed);
  for (auto& [conn, reason] : joined.evicted) {
    close_once(conn, reason);
    wake(conn);
  }
  if (joined.status == JoinStatus::stopping) {
    close_once(c, close_with(protocol::kCloseShutdown, "relay shutting down"));
  } else if (joined.status == JoinStatus::waiting_limit) {
    // Passed the limit after the upgrade was accepted (another connection of
    // the same address started waiting meanwhile).
    s.metrics.refused_address_waiting.fetch_add(1, std::memory_order_relaxed);
    log::debug(scope, "refused: too many connections of this address waiting");
    close_once(c, close_with(protocol::kCloseLimit, "too many connections from this address waiting"));
  } else if (joined.status != JoinStatus::joined) {
    // Lost a race with another connection after the upgrade was accepted.
    auto& counter =
        joined.status == JoinStatus::conflict ? s.metrics.refused_conflict : s.metrics.refused_nameplate_unknown;
    counter.fetch_add(1, std::memory_order_relaxed);
    close_once(c, close_with(protocol::kCloseJoinFailed,
                             joined.status == JoinStatus::conflict ? "nameplate already in use" : "no such nameplate"));
  } else {
    log::debug(scope, "joined{}", joined.partner ? " (peer present)" : "");
    bool ok = true;
    if (joined.partner) {
      // Second to arrive: announce the peer to this connection, deliver what
      // the peer sent while alone, then let the peer's task write here and
      // announce this connection to the peer.
      const auto ready = asio::buffer(protocol::kReadyNotice);
      ok = !co_await write_own(*c, ready, false);
      for (auto& m : joined.partner_pending) {
        if (!ok) break;
        ok = !co_await write_own(*c, asio::buffer(m), true);
        if (ok) {
          s.metrics.messages.fetch_add(1, std::memory_order_relaxed);
          s.metrics.bytes.fetch_add(m.size(), std::memory_order_relaxed);
        }
      }
      joined.partner_pending.clear();
      if (ok) {
        if (ConnPtr partner = mark_writable(s.registry, c)) {
          wake(partner);
          co_await write_to(partner, ready, false);
        }
      }
    } else {
      mark_writable(s.registry, c);
      watch_lone_waiter(s, c, scope);
    }
    if (ok) co_await forward(s, c, scope);
  }

  if (ConnPtr partner = leave(s.registry, c)) {
    close_once(partner, close_with(protocol::kCloseNormal, "peer left"));
    wake(partner);
  }
  close_once(c, websocket::close_reason(protocol::kCloseNormal));
  gauge.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kiv::relay
