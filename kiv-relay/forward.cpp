// Every WebSocket operation of the relay is here: the opening handshake,
// forwarding, pings and the closing handshake.
//
// The relay speaks WebSocket itself over the coalescing stream layer: a
// connection's task reads whatever its socket holds, takes every frame those
// bytes complete (net/ws_inbound) and writes each binary message to the
// partner in place, so that a burst of messages costs one read here, one
// send to the partner and no task switch per message.

#include "forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/container/new_allocator.hpp>
#include <tuple>
#include <type_traits>

#include "base/await.hpp"
#include "base/bytes.hpp"
#include "http_session.hpp"
#include "net/relay_protocol.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "rehash.hpp"
#include "server.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = relay_protocol;
using boost::system::error_code;
using ws_frame::Opcode;

WebSocketCount::WebSocketCount(Server& s) : s(&s) { s.websockets.fetch_add(1); }
WebSocketCount::~WebSocketCount() {
  if (s) s->websockets.fetch_sub(1);
}

namespace {

CoalescingStream& transport(Conn& c) { return c.link->transport(); }
bool closing(const Conn& c) { return c.link->closing(); }

bool send_message(Conn& c, std::string_view payload, bool binary) {
  return c.link->send_message(as_bytes(payload), binary);
}

// ---- liveness -------------------------------------------------------------------

std::uint64_t items_received(Conn& c) { return c.link->received().items; }

// Checks a connection every half idle limit: when nothing at all arrived
// (pings included) since the last check, it is pinged, so that a live but
// quiet peer answers; when nothing arrived by the check after that either, it
// is cut off. Only whole items count: a peer that trickles the bytes of a
// frame it never finishes is cut off as a silent one, and so is one whose
// pings are not read because it does not read our answers. One timer wait
// per half limit instead of a timer restart per message. Each check also
// starts a new period for what a connection without a partner may send
// unheld. Holds the connection weakly: freeing it cancels the wait. Once the
// connection closes, the same timer bounds the closing handshake instead.
//
// Its wait is allocated to size rather than from asio's per-thread cache:
// the cache hands out whatever block the last completed operation left,
// typically a larger one, and an idle connection would hold that block for
// as long as it stays idle.
struct IdleCheck {
  using allocator_type = boost::container::new_allocator<void>;
  allocator_type get_allocator() const { return {}; }

  Server* s;
  std::weak_ptr<Conn> weak;
  std::uint64_t items = 0;
  bool pinged = false;

  void operator()(error_code ec) {
    if (ec) return;
    ConnPtr c = weak.lock();
    if (!c) return;
    c->unheld_messages = c->unheld_bytes = 0;
    const std::uint64_t now = items_received(*c);
    if (now != items) {
      items = now;
      pinged = false;
    } else if (!pinged) {
      pinged = true;
      if (!closing(*c)) c->link->send_control(Opcode::ping, {});
    } else {
      auto scope = log::Scope(kLog).with("conn", c->id);
      if (c->link->answer_held())
        log::debug(scope, "reads nothing of what it is sent while it pings; cut off after {} ms",
                   s->config.idle_timeout.count());
      else
        log::debug(scope, "nothing received for {} ms; cut off", s->config.idle_timeout.count());
      transport(*c).close();
      return;
    }
    c->idle_timer.expires_after(s->config.idle_timeout / 2);
    c->idle_timer.async_wait(std::move(*this));
  }
};

// Cuts the connection off when its closing handshake is not over in time.
struct CloseDeadline {
  using allocator_type = boost::container::new_allocator<void>;
  allocator_type get_allocator() const { return {}; }

  std::weak_ptr<Conn> weak;
  void operator()(error_code ec) {
    if (ec) return;
    if (ConnPtr c = weak.lock()) transport(*c).close();
  }
};

// Called right after the upgrade.
void watch_idle(Server& s, const ConnPtr& c) {
  IdleCheck check{&s, c, items_received(*c)};
  c->idle_timer.expires_after(s.config.idle_timeout / 2);
  c->idle_timer.async_wait(std::move(check));
}

// Our close frame, and from now on the closing handshake has `limit`.
void start_closing(const ConnPtr& c, const websocket::close_reason& reason,
                   std::chrono::milliseconds limit = kHandshakeTimeout) {
  if (closing(*c)) return;
  c->link->send_close(ws_frame::close_of(reason));
  c->idle_timer.expires_after(limit);  // the idle check stands down
  c->idle_timer.async_wait(CloseDeadline{c});
}

// ---- reading --------------------------------------------------------------------

// The next bytes from the connection, committed to its inbound buffer; the
// read's error, if any. `count` adds up how many came.
asio::awaitable<error_code> read_more(Conn& c, std::size_t* count = nullptr) {
  auto [ec, n] = co_await c.link->read_some();
  if (ec) co_return ec;
  c.link->inbound().commit(n);
  if (count) *count += n;
  co_return ec;
}

// What is read of a peer refused for passing a limit, for its answer to our
// close frame to come in.
constexpr std::size_t kReadAfterRefusal = 64 * 1024;

// ---- the upgrade --------------------------------------------------------------------

template <class Stream>
asio::awaitable<std::optional<Accepted>> accept_as(Server& s, Stream& stream, const Request& req, Kind kind,
                                                   std::string key, int slot, const Arrival& arrival,
                                                   const log::Scope& scope, std::span<const std::uint8_t> early) {
  auto strand = beast::get_lowest_layer(stream).get_executor();
  auto c = std::make_shared<Conn>(strand, kind, std::move(key), slot, arrival.id, arrival.client);
  WebSocketCount count(s);
  if (auto refused = ws_handshake::check_request(req)) {
    log::debug(scope, "websocket handshake refused: {}", refused->reason);
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    auto res = ws_handshake::refusal_response(*refused, req.version(), "kiv-relay");
    co_await http::async_write(stream, res, use_tuple);
    co_await finish_stream(stream);
    co_return std::nullopt;
  }
  if constexpr (std::is_same_v<Stream, PlainStream>)
    c->link.emplace(WsLink::Role::server, CoalescingStream(std::move(stream)), protocol::kMaxMessage);
  else
    c->link.emplace(WsLink::Role::server, std::move(stream), protocol::kMaxMessage);
  // Before the first wait: `early` lies in the caller's read buffer.
  c->link->inbound().preload(early);
  auto& tcp = transport(*c).next_layer();
  // The upgrade answer is part of setting up, so it has what is left of the
  // arrival's deadline.
  tcp.expires_at(arrival.deadline);
  auto res = ws_handshake::accept_response(req, "kiv-relay");
  error_code ec;
  if (auto* tls = c->link->tls_stream()) std::tie(ec, std::ignore) = co_await http::async_write(*tls, res, use_tuple);
  else std::tie(ec, std::ignore) = co_await http::async_write(transport(*c), res, use_tuple);
  if (ec) {
    log::debug(scope, "websocket handshake failed: {}", ec.message());
    co_return std::nullopt;
  }
  // From here on the relay's own checks bound the connection's life.
  tcp.expires_never();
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

// Awaits `task`, which works on `to`, on `to`'s strand: in place when the
// caller runs there (one event-loop thread, no strands), else with a trip
// to that strand and back.
template <class T>
asio::awaitable<T> on_strand(ConnPtr to, asio::awaitable<T> task) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (to->strand == here) co_return co_await std::move(task);
  asio::any_io_executor strand = to->strand;
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Runs `f(*to)` on `to`'s strand and gives back its result.
template <class F>
asio::awaitable<std::invoke_result_t<F&, Conn&>> on_strand_of(ConnPtr to, F f) {
  auto there = [](ConnPtr t, F g) -> asio::awaitable<std::invoke_result_t<F&, Conn&>> { co_return g(*t); };
  auto task = there(to, std::move(f));
  co_return co_await on_strand(std::move(to), std::move(task));
}

// Writes one message to `to`; false when `to` is closing or lost.
asio::awaitable<bool> write_to(ConnPtr to, std::string_view data, bool binary) {
  auto write = [data, binary](Conn& t) { return send_message(t, data, binary); };
  auto writing = on_strand_of(std::move(to), std::move(write));
  co_return co_await std::move(writing);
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

// Until less than kCoalesceLimit written to `to` waits for its socket (or
// sending failed).
asio::awaitable<void> wait_room(ConnPtr to) {
  auto wait = [](ConnPtr t) -> asio::awaitable<void> { (void)co_await transport(*t).async_wait_room(use_tuple); };
  auto task = wait(to);
  co_await on_strand(std::move(to), std::move(task));
}

// ---- forwarding ------------------------------------------------------------------------

// The messages of one read on their way to the partner.
struct Outgoing {
  ConnPtr target;
  // Written one by one, in place: a plain connection on this strand. Under
  // TLS (one encryption for them all) or on another strand (one trip there)
  // they are put together and written at the end.
  bool in_place = false;
  GrowableBytes batch;
  std::size_t messages = 0;
  std::size_t bytes = 0;
};

void aim(Outgoing& out, ConnPtr target, const Conn& from) {
  out.in_place = target->strand == from.strand && !target->link->is_tls();
  out.target = std::move(target);
}

// False when the target cannot take it (closing, or its connection lost).
bool add(Outgoing& out, std::span<const std::uint8_t> payload) {
  ++out.messages;
  out.bytes += payload.size();
  if (out.in_place) return out.target->link->send_frame(Opcode::binary, payload);
  ws_frame::append_frame(out.batch, Opcode::binary, true, payload);
  return true;
}

// Writes what was put together and counts the messages; the bytes the target
// has waiting to be handed to its socket, or nullopt when it cannot take them.
asio::awaitable<std::optional<std::size_t>> deliver(Server& s, Outgoing& out) {
  std::optional<std::size_t> queued;
  auto write = [](Conn& t, std::span<const std::uint8_t> frames) -> std::optional<std::size_t> {
    if (!frames.empty() && !t.link->send_frames(frames)) return std::nullopt;
    if (t.link->write_failed()) return std::nullopt;
    return t.link->queued();
  };
  if (out.target->strand == co_await asio::this_coro::executor) {
    queued = write(*out.target, out.batch.contents());
    out.batch.clear();
    if (out.batch.capacity() > kCoalesceLimit) out.batch = GrowableBytes();
  } else {
    // Named rather than a temporary inside co_await: GCC 12 destroys such
    // temporaries twice.
    auto hand_over = [write, batch = std::exchange(out.batch, GrowableBytes())](Conn& t) {
      return write(t, batch.contents());
    };
    auto handing = on_strand_of(out.target, std::move(hand_over));
    queued = co_await std::move(handing);
  }
  s.metrics.messages.fetch_add(out.messages, std::memory_order_relaxed);
  s.metrics.bytes.fetch_add(out.bytes, std::memory_order_relaxed);
  out.messages = out.bytes = 0;
  co_return queued;
}

// Closes a connection that sent more before its partner came than the
// relay keeps for it.
void refuse_early_overflow(Server& s, const ConnPtr& c, const log::Scope& scope) {
  s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
  log::debug(scope, "too much data before the peer joined");
  start_closing(c, close_with(protocol::kCloseLimit, "too much data before the peer joined"));
}

// How a connection's forwarding ended, for the closing handshake after it.
enum class Ended {
  link_lost,    // read failed: nothing more can be exchanged
  peer_closed,  // the peer's close frame came (and was answered)
  closing,      // our close frame went out; the peer's answer is still to come
  refused,      // past a limit: our close frame went out; little more of what the peer sends is read
  failed,       // the peer broke the protocol: our close frame went out, no answer is awaited
  done,         // forwarding is over for another reason (evicted, partner lost)
};

// What forward() has counted toward the bounds before "ready".
struct Unheld {
  WsLink::Received counted;  // control frames up to these are counted
  bool partnered = false;    // a partner came: nothing is counted any more
};

// Counts what `c` read and drops while it has no partner, the control frames
// since the last count and `text` messages of `text_bytes`, toward what it
// may send before "ready". How forwarding ends when that is passed (or `c`
// was evicted meanwhile); none to go on.
std::optional<Ended> count_before_ready(Server& s, const ConnPtr& c, Unheld& u, std::size_t text,
                                        std::size_t text_bytes, const log::Scope& scope) {
  const WsLink::Received& now = c->link->received();
  const auto messages = static_cast<std::size_t>(now.control - u.counted.control) + text;
  const auto bytes = static_cast<std::size_t>(now.control_bytes - u.counted.control_bytes) + text_bytes;
  u.counted = now;
  const Handoff h = count_unheld(s.registry, *c, messages, bytes);
  if (h.action == Handoff::ended) return Ended::done;
  if (h.action == Handoff::overflow) {
    refuse_early_overflow(s, c, scope);
    return Ended::refused;
  }
  if (h.action == Handoff::deliver) u.partnered = true;
  return std::nullopt;
}

// Reads messages from `c` and forwards each binary one to the partner. A read
// is taken apart whole before the next one starts, and when the partner
// has more than kCoalesceLimit waiting to be sent the next read waits for it
// to drain: a slow receiver stalls its sender instead of filling memory here.
// So does a peer that pings without reading our pongs (WsLink::answer_held).
// Before a partner comes, what is dropped counts toward the bounds on what
// is held: text at once, pings and pongs once per read.
asio::awaitable<Ended> forward(Server& s, ConnPtr c, log::Scope scope) {
  Outgoing out;
  Unheld unheld{c->link->received()};
  for (;;) {
    for (;;) {
      WsInbound::Event e = c->link->next_event();
      if (e.kind == WsInbound::Event::none) break;
      switch (e.kind) {
        case WsInbound::Event::close: {
          c->close_received = true;
          // Answered with its own code, as is usual.
          c->link->send_close({e.peer_close.code, {}});
          if (out.messages) (void)co_await deliver(s, out);
          co_return Ended::peer_closed;
        }
        case WsInbound::Event::failed:
          if (e.close_code == ws_frame::kCloseTooBig)
            s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
          log::debug(scope, "connection ended: {}", e.problem);
          start_closing(c, close_with(e.close_code, ""));
          if (out.messages) (void)co_await deliver(s, out);
          co_return Ended::failed;
        default:
          break;
      }
      // A message.
      if (closing(*c)) continue;  // nothing more is forwarded once closing
      if (!e.binary) {
        // Relay notices flow one way only; text from peers is dropped.
        if (unheld.partnered) continue;
        if (auto end = count_before_ready(s, c, unheld, 1, e.payload.size(), scope)) co_return *end;
        continue;
      }
      if (!out.target) {
        Handoff handoff = hand_off(s.registry, *c, asio::buffer(e.payload.data(), e.payload.size()));
        if (handoff.action == Handoff::ended) co_return Ended::done;
        if (handoff.action == Handoff::overflow) {
          refuse_early_overflow(s, c, scope);
          co_return Ended::refused;
        }
        if (handoff.action == Handoff::held) continue;  // kept for the partner to come
        unheld.partnered = true;
        ConnPtr target = std::move(handoff.target);
        if (handoff.action == Handoff::wait) {
          target = co_await wait_for_writable_partner(s, c);
          if (!target) co_return Ended::done;
        }
        aim(out, std::move(target), *c);
      }
      if (!add(out, e.payload)) co_return Ended::done;
    }
    if (out.target) {
      auto queued = co_await deliver(s, out);
      if (!queued) co_return Ended::done;
      // Back-pressure: nothing more is read until the partner's socket took it.
      if (*queued >= kCoalesceLimit) co_await wait_room(out.target);
      // The partner is asked for again with the next read's first message: it may be gone by then.
      out.target = nullptr;
    }
    if (!unheld.partnered && !closing(*c) && c->link->received().control != unheld.counted.control) {
      if (auto end = count_before_ready(s, c, unheld, 0, 0, scope)) co_return *end;
    }
    // Our pong has not left: the peer's pings wait at its end (the idle
    // check cuts off a peer that never reads).
    if (c->link->answer_held()) co_await c->link->answer_when_free();
    if (error_code ec = co_await read_more(*c)) {
      log::debug(scope, "connection ended: {}", ec.message());
      co_return Ended::link_lost;
    }
  }
}

// The end of the closing handshake: our close frame if it has not gone out
// yet, the peer's answer unless it came already, then the end of the TCP
// connection (and of TLS); all of it bounded by the close deadline.
asio::awaitable<void> finish(ConnPtr c, Ended how) {
  if (how != Ended::link_lost) {
    start_closing(c, websocket::close_reason(protocol::kCloseNormal));
    bool end_now = false;
    std::size_t read = 0;
    // What the peer still sends before its answer is read and dropped. After
    // a protocol error nothing it sends can be understood any more: the TCP
    // connection ends at once. A peer refused for passing a limit gets a
    // little room for its answer; one that keeps sending past that (a flood
    // the relay would otherwise read to the end of the close deadline) loses
    // the connection there.
    while (!c->close_received && how != Ended::failed) {
      const WsInbound::Event e = c->link->inbound().next();
      if (e.kind == WsInbound::Event::close) c->close_received = true;
      if (e.kind == WsInbound::Event::close || e.kind == WsInbound::Event::failed) break;
      if (e.kind != WsInbound::Event::none) continue;
      const error_code ec = co_await read_more(*c, &read);
      if (ec || (how == Ended::refused && read > kReadAfterRefusal)) {
        end_now = true;
        break;
      }
    }
    if (!end_now) co_await c->link->teardown();
  }
  c->idle_timer.cancel();
  transport(*c).close();
}

}  // namespace

asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, PlainStream& stream, const Request& req,
                                                          Kind kind, std::string key, int slot, const Arrival& arrival,
                                                          const log::Scope& scope, std::span<const std::uint8_t> early) {
  return accept_as(s, stream, req, kind, std::move(key), slot, arrival, scope, early);
}

asio::awaitable<std::optional<Accepted>> accept_websocket(Server& s, TlsStream& stream, const Request& req,
                                                          Kind kind, std::string key, int slot, const Arrival& arrival,
                                                          const log::Scope& scope, std::span<const std::uint8_t> early) {
  return accept_as(s, stream, req, kind, std::move(key), slot, arrival, scope, early);
}

void close_once(const ConnPtr& c, websocket::close_reason reason, std::chrono::milliseconds limit) {
  asio::post(c->strand, [c, reason = std::move(reason), limit] {
    if (!c->link || closing(*c)) return;
    start_closing(c, reason, limit);
    // A task waiting for its partner goes on, to find it gone.
    c->woken = true;
    c->wake_timer.cancel();
  });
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
  Ended ended = Ended::done;
  if (joined.status == JoinStatus::stopping) {
    start_closing(c, close_with(protocol::kCloseShutdown, "relay shutting down"));
  } else if (joined.status == JoinStatus::waiting_limit) {
    // Passed the limit after the upgrade was accepted (another connection of
    // the same address started waiting meanwhile).
    s.metrics.refused_address_waiting.fetch_add(1, std::memory_order_relaxed);
    log::debug(scope, "refused: too many connections of this address waiting");
    start_closing(c, close_with(protocol::kCloseLimit, "too many connections from this address waiting"));
  } else if (joined.status != JoinStatus::joined) {
    // Lost a race with another connection after the upgrade was accepted.
    auto& counter =
        joined.status == JoinStatus::conflict ? s.metrics.refused_conflict : s.metrics.refused_nameplate_unknown;
    counter.fetch_add(1, std::memory_order_relaxed);
    start_closing(c, close_with(protocol::kCloseJoinFailed,
                                joined.status == JoinStatus::conflict ? "nameplate already in use" : "no such nameplate"));
  } else {
    log::debug(scope, "joined{}", joined.partner ? " (peer present)" : "");
    bool ok = true;
    if (joined.partner) {
      // Second to arrive: announce the peer to this connection, deliver what
      // the peer sent while alone, then let the peer's task write here and
      // announce this connection to the peer.
      ok = send_message(*c, protocol::kReadyNotice, false);
      for (auto& m : joined.partner_pending) {
        if (!ok) break;
        ok = send_message(*c, m, true);
        if (ok) {
          s.metrics.messages.fetch_add(1, std::memory_order_relaxed);
          s.metrics.bytes.fetch_add(m.size(), std::memory_order_relaxed);
        }
      }
      joined.partner_pending.clear();
      if (ok) {
        if (ConnPtr partner = mark_writable(s.registry, c)) {
          wake(partner);
          co_await write_to(partner, protocol::kReadyNotice, false);
        }
      }
    } else {
      mark_writable(s.registry, c);
      watch_lone_waiter(s, c, scope);
    }
    if (ok) ended = co_await forward(s, c, scope);
  }

  if (ConnPtr partner = leave(s.registry, c)) {
    close_once(partner, close_with(protocol::kCloseNormal, "peer left"));
    wake(partner);
  }
  co_await finish(c, ended);
  gauge.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kiv::relay
