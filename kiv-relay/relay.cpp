#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/coalescing_stream.hpp"
#include "base/log.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
// Connections write through the coalescing layer (under TLS), so a burst of
// forwarded messages leaves in one send.
using TlsStream = beast::ssl_stream<CoalescingStream>;
using PlainWs = websocket::stream<CoalescingStream>;
using TlsWs = websocket::stream<TlsStream>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLog = "kiv_relay";

namespace {

// Time allowed for the TLS handshake, the HTTP request and the WebSocket
// opening and closing handshakes.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// What one connection may send before its peer arrives (the pairing host sends
// its first message at once); more than this is refused.
constexpr std::size_t kMaxPendingMessages = 16;
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
constexpr std::size_t kMaxLiveNameplates = 1000000;

enum class Kind { pair, channel };

// Counters read by /metrics. Relaxed atomics: they are statistics.
struct Metrics {
  std::atomic<std::int64_t> http_connections{0};
  std::atomic<std::int64_t> pair_connections{0};
  std::atomic<std::int64_t> channel_connections{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> nameplates_issued{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> refused_capacity{0};
  std::atomic<std::uint64_t> refused_not_found{0};
  std::atomic<std::uint64_t> refused_conflict{0};
  std::atomic<std::uint64_t> refused_bad_request{0};
  std::atomic<std::uint64_t> refused_method{0};
  std::atomic<std::uint64_t> refused_overflow{0};
};

// One WebSocket of a pairing or a channel. Everything that touches `ws` runs on
// `strand` (the event loop's own executor when a single thread runs it, so
// both sides of a channel share it). The connection's own task reads from it; the only task that writes
// to it is its partner's, so at most one write is ever outstanding; closes may
// come from anywhere but go through close_once on the strand.
struct Conn {
  Conn(asio::any_io_executor s, Kind k, std::string key_, int slot_, std::uint64_t id_)
      : strand(s), wake_timer(s), kind(k), key(std::move(key_)), slot(slot_), id(id_) {}

  asio::any_io_executor strand;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  beast::flat_buffer buffer;
  asio::steady_timer wake_timer;
  Kind kind;
  std::string key;
  int slot;  // channel: 0 host, 1 client; pairing: order of arrival
  std::uint64_t id;

  // On the strand only.
  bool closing = false;
  bool woken = false;

  // Guarded by Registry::mutex.
  std::shared_ptr<Conn> partner;
  bool writable = false;  // the partner may write to this connection
  bool evicted = false;   // replaced, or its partner left: the task ends
  // Messages read before a partner arrived. A list, since an empty deque
  // already holds a block of its own and most connections never use this.
  std::list<std::string> pending;
  std::size_t pending_bytes = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

struct NameplateEntry {
  Clock::time_point expires;
  ConnPtr slots[2];
  bool joined = false;  // both sides were present at some point
};

struct ChannelEntry {
  ConnPtr slots[2];
};

enum class JoinStatus { joined, not_found, conflict, stopping };

struct JoinResult {
  JoinStatus status = JoinStatus::joined;
  ConnPtr partner;                                          // set when this connection arrived second
  std::list<std::string> partner_pending;                   // to be delivered to this connection first
  std::vector<std::pair<ConnPtr, websocket::close_reason>> evicted;  // to be closed
};

// Nameplates and channels. Operations are short and never wait, so a plain
// mutex is the simplest correct guard; connections do their I/O outside it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, NameplateEntry> nameplates;
  std::deque<std::pair<Clock::time_point, std::string>> expiry_order;  // issue order = expiry order
  std::unordered_map<std::string, ChannelEntry> channels;
  std::mt19937_64 rng{std::random_device{}()};
};

}  // namespace

struct Server {
  Server(asio::io_context& io_, Config c) : io(io_), config(std::move(c)), acceptor(asio::make_strand(io_)) {}
  asio::io_context& io;
  Config config;
  tcp::acceptor acceptor;
  Registry registry;
  Metrics metrics;
  std::atomic<std::size_t> connections{0};  // every accepted TCP connection still open
  std::atomic<std::size_t> websockets{0};
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> stopping{false};
};

namespace {

// ---------------------------------------------------------------- registry

bool expired(const NameplateEntry& e, Clock::time_point now) { return now >= e.expires; }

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
}

// A fresh nameplate: random decimal numbers in a range that grows as more are
// live, so codes stay short while few pairings run at once.
std::optional<std::string> issue_nameplate(Server& s) {
  Registry& r = s.registry;
  std::lock_guard lock(r.mutex);
  auto now = Clock::now();
  purge_expired_nameplates(r, now);
  if (r.nameplates.size() >= kMaxLiveNameplates) return std::nullopt;
  std::uint64_t range = 99;
  while (r.nameplates.size() * 4 >= range) range = range * 10 + 9;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && attempt % 16 == 0) range = range * 10 + 9;
    std::string name = std::to_string(std::uniform_int_distribution<std::uint64_t>(1, range)(r.rng));
    auto [it, inserted] = r.nameplates.try_emplace(name);
    if (!inserted) continue;
    it->second.expires = now + s.config.nameplate_lifetime;
    r.expiry_order.emplace_back(it->second.expires, name);
    return name;
  }
}

// Checked before the WebSocket upgrade so that refusals are plain HTTP answers.
JoinStatus check_pair(Server& s, const std::string& nameplate) {
  std::lock_guard lock(s.registry.mutex);
  auto it = s.registry.nameplates.find(nameplate);
  if (it == s.registry.nameplates.end() || expired(it->second, Clock::now())) return JoinStatus::not_found;
  if (it->second.slots[0] && it->second.slots[1]) return JoinStatus::conflict;
  if (it->second.joined) return JoinStatus::not_found;
  return JoinStatus::joined;
}

void link(Conn& newcomer, const ConnPtr& self, const ConnPtr& other, JoinResult& out) {
  newcomer.partner = other;
  other->partner = self;
  out.partner = other;
  out.partner_pending = std::move(other->pending);
  other->pending.clear();
  other->pending_bytes = 0;
}

JoinResult join(Server& s, const ConnPtr& c) {
  Registry& r = s.registry;
  JoinResult out;
  std::lock_guard lock(r.mutex);
  if (s.stopping) {
    out.status = JoinStatus::stopping;
    return out;
  }
  if (c->kind == Kind::pair) {
    auto it = r.nameplates.find(c->key);
    if (it == r.nameplates.end() || expired(it->second, Clock::now()) || it->second.joined) {
      out.status = JoinStatus::not_found;
      return out;
    }
    auto& e = it->second;
    int slot = !e.slots[0] ? 0 : !e.slots[1] ? 1 : -1;
    if (slot < 0) {
      out.status = JoinStatus::conflict;
      return out;
    }
    c->slot = slot;
    e.slots[slot] = c;
    if (auto& other = e.slots[1 - slot]) {
      e.joined = true;
      link(*c, c, other, out);
    }
    return out;
  }

  auto& e = r.channels[c->key];
  int s_ = c->slot;
  ConnPtr partner = e.slots[1 - s_];
  if (ConnPtr old = e.slots[s_]) {
    // Newest wins. Its partner had a session with the replaced connection
    // that cannot continue; it is closed too so both sides start afresh.
    old->evicted = true;
    out.evicted.push_back({old, websocket::close_reason(static_cast<websocket::close_code>(4001), "replaced by a newer connection")});
    s.metrics.replaced.fetch_add(1, std::memory_order_relaxed);
    if (partner && partner->partner == old) {
      partner->evicted = true;
      partner->partner = nullptr;
      out.evicted.push_back({partner, websocket::close_reason(websocket::close_code::normal, "peer replaced")});
      e.slots[1 - s_] = nullptr;
      partner = nullptr;
    }
    old->partner = nullptr;
  }
  e.slots[s_] = c;
  if (partner) link(*c, c, partner, out);
  return out;
}

// Marks `c` as open for writes from its partner; returns that partner.
ConnPtr mark_writable(Server& s, const ConnPtr& c) {
  std::lock_guard lock(s.registry.mutex);
  c->writable = true;
  return c->partner;
}

// Removes `c`; returns its partner (now evicted), which must be closed.
ConnPtr leave(Server& s, const ConnPtr& c) {
  Registry& r = s.registry;
  std::lock_guard lock(r.mutex);
  ConnPtr partner = std::move(c->partner);
  c->partner = nullptr;
  c->evicted = true;
  c->pending.clear();
  if (partner && partner->partner == c) {
    partner->partner = nullptr;
    partner->evicted = true;
  } else {
    partner = nullptr;
  }
  if (c->kind == Kind::pair) {
    auto it = r.nameplates.find(c->key);
    if (it != r.nameplates.end() && it->second.slots[c->slot] == c) {
      auto& e = it->second;
      e.slots[c->slot] = nullptr;
      // A pairing ends when either side leaves after both were present; an
      // expired nameplate is released with its last connection.
      if (e.joined || (expired(e, Clock::now()) && !e.slots[1 - c->slot])) r.nameplates.erase(it);
    }
  } else {
    auto it = r.channels.find(c->key);
    if (it != r.channels.end()) {
      auto& e = it->second;
      if (e.slots[c->slot] == c) e.slots[c->slot] = nullptr;
      if (partner && e.slots[1 - c->slot] == partner) e.slots[1 - c->slot] = nullptr;
      if (!e.slots[0] && !e.slots[1]) r.channels.erase(it);
    }
  }
  return partner;
}

// ------------------------------------------------------ connection helpers

template <class F>
auto visit_ws(Conn& c, F&& f) {
  if (auto* p = std::get_if<PlainWs>(&c.ws)) return f(*p);
  return f(std::get<TlsWs>(c.ws));
}

// Wakes the connection's task if it waits for its partner to become writable.
void wake(const ConnPtr& c) {
  asio::post(c->strand, [c] {
    c->woken = true;
    c->wake_timer.cancel();
  });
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

asio::awaitable<error_code> write_own(Conn& c, asio::const_buffer data, bool binary) {
  auto [ec, n] = co_await visit_ws(c, [&](auto& ws) {
    ws.binary(binary);
    return ws.async_write(data, use_tuple);
  });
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
    {
      std::lock_guard lock(s.registry.mutex);
      if (c->evicted || !c->partner) co_return nullptr;
      if (c->partner->writable) co_return c->partner;
    }
    if (!c->woken) {
      c->wake_timer.expires_at(Clock::time_point::max());
      co_await c->wake_timer.async_wait(use_tuple);
    }
  }
}

std::atomic<std::int64_t>& gauge_for(Metrics& m, Kind k) {
  return k == Kind::pair ? m.pair_connections : m.channel_connections;
}

// Reads messages from `c` and forwards each binary one to the partner, one at a
// time: the next message is read only after the previous one was written, so
// a slow receiver stalls its sender instead of filling memory here.
asio::awaitable<void> forward(Server& s, ConnPtr c, log::Scope scope) {
  for (;;) {
    auto [ec, n] = co_await visit_ws(*c, [&](auto& ws) { return ws.async_read(c->buffer, use_tuple); });
    if (ec) {
      if (ec == websocket::error::message_too_big) s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "connection ended: {}", ec.message());
      co_return;
    }
    bool binary = visit_ws(*c, [](auto& ws) { return ws.got_binary(); });
    if (!binary) {  // relay notices flow one way only; text from peers is dropped
      c->buffer.consume(n);
      continue;
    }
    ConnPtr target;
    bool overflow = false;
    bool wait = false;
    {
      std::lock_guard lock(s.registry.mutex);
      if (c->evicted) co_return;
      if (!c->partner) {
        if (c->pending.size() >= kMaxPendingMessages || c->pending_bytes + n > kMaxPendingBytes) {
          overflow = true;
        } else {
          auto data = c->buffer.cdata();
          c->pending.emplace_back(static_cast<const char*>(data.data()), data.size());
          c->pending_bytes += n;
        }
      } else if (c->partner->writable) {
        target = c->partner;
      } else {
        wait = true;
      }
    }
    if (overflow) {
      s.metrics.refused_overflow.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "too much data before the peer joined");
      close_once(c, websocket::close_reason(websocket::close_code::policy_error, "too much data before the peer joined"));
      co_return;
    }
    if (!target && wait) {
      target = co_await wait_for_writable_partner(s, c);
      if (!target) co_return;
    }
    if (!target) {  // kept for the partner to come
      c->buffer.consume(n);
      continue;
    }
    error_code wec = co_await write_to(target, c->buffer.cdata(), true);
    c->buffer.consume(n);
    if (wec) co_return;
    s.metrics.messages.fetch_add(1, std::memory_order_relaxed);
    s.metrics.bytes.fetch_add(n, std::memory_order_relaxed);
  }
}

asio::awaitable<void> run_websocket(Server& s, ConnPtr c, log::Scope scope) {
  auto& gauge = gauge_for(s.metrics, c->kind);
  gauge.fetch_add(1, std::memory_order_relaxed);

  JoinResult joined = join(s, c);
  for (auto& [conn, reason] : joined.evicted) {
    close_once(conn, reason);
    wake(conn);
  }
  if (joined.status == JoinStatus::stopping) {
    close_once(c, websocket::close_reason(websocket::close_code::going_away, "relay shutting down"));
  } else if (joined.status != JoinStatus::joined) {
    // Lost a race with another connection after the upgrade was accepted.
    auto& counter = joined.status == JoinStatus::conflict ? s.metrics.refused_conflict : s.metrics.refused_not_found;
    counter.fetch_add(1, std::memory_order_relaxed);
    close_once(c, websocket::close_reason(websocket::close_code::try_again_later,
                                          joined.status == JoinStatus::conflict ? "pairing full" : "unknown nameplate"));
  } else {
    log::debug(scope, "joined{}", joined.partner ? " (peer present)" : "");
    bool ok = true;
    if (joined.partner) {
      // Second to arrive: announce the peer to this connection, deliver what
      // the peer sent while alone, then let the peer's task write here and
      // announce this connection to the peer.
      static constexpr std::string_view ready = "ready";
      ok = !co_await write_own(*c, asio::buffer(ready), false);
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
        if (ConnPtr partner = mark_writable(s, c)) {
          wake(partner);
          co_await write_to(partner, asio::buffer(ready), false);
        }
      }
    } else {
      mark_writable(s, c);
    }
    if (ok) co_await forward(s, c, scope);
  }

  if (ConnPtr partner = leave(s, c)) {
    close_once(partner, websocket::close_reason(websocket::close_code::normal, "peer left"));
    wake(partner);
  }
  close_once(c, websocket::close_reason(websocket::close_code::normal));
  gauge.fetch_sub(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------------- HTTP

http::response<http::string_body> make_response(http::status status, unsigned version, std::string body,
                                                std::string_view content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "kiv-relay");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string metrics_text(Server& s) {
  std::size_t nameplates = 0, waiting = 0, joined = 0;
  {
    std::lock_guard lock(s.registry.mutex);
    nameplates = s.registry.nameplates.size();
    for (auto& [id, e] : s.registry.channels) (e.slots[0] && e.slots[1] ? joined : waiting)++;
  }
  auto& m = s.metrics;
  auto r = [](auto& a) { return a.load(std::memory_order_relaxed); };
  std::string out;
  auto add = [&out](auto&&... parts) { ((out += fmt::format("{}", parts)), ...); };
  add("# HELP kiv_relay_connections Open connections by kind.\n# TYPE kiv_relay_connections gauge\n");
  add("kiv_relay_connections{kind=\"http\"} ", r(m.http_connections), "\n");
  add("kiv_relay_connections{kind=\"pair\"} ", r(m.pair_connections), "\n");
  add("kiv_relay_connections{kind=\"channel\"} ", r(m.channel_connections), "\n");
  add("# HELP kiv_relay_channels Session channels with one side (waiting) or both (joined).\n");
  add("# TYPE kiv_relay_channels gauge\n");
  add("kiv_relay_channels{state=\"waiting\"} ", waiting, "\n");
  add("kiv_relay_channels{state=\"joined\"} ", joined, "\n");
  add("# HELP kiv_relay_nameplates Nameplates issued and not yet released.\n# TYPE kiv_relay_nameplates gauge\n");
  add("kiv_relay_nameplates ", nameplates, "\n");
  add("# HELP kiv_relay_nameplates_issued_total Nameplates handed out.\n# TYPE kiv_relay_nameplates_issued_total counter\n");
  add("kiv_relay_nameplates_issued_total ", r(m.nameplates_issued), "\n");
  add("# HELP kiv_relay_forwarded_messages_total Messages forwarded.\n");
  add("# TYPE kiv_relay_forwarded_messages_total counter\n");
  add("kiv_relay_forwarded_messages_total ", r(m.messages), "\n");
  add("# HELP kiv_relay_forwarded_bytes_total Payload bytes forwarded.\n# TYPE kiv_relay_forwarded_bytes_total counter\n");
  add("kiv_relay_forwarded_bytes_total ", r(m.bytes), "\n");
  add("# HELP kiv_relay_replaced_total Connections replaced by a newer one (close 4001).\n");
  add("# TYPE kiv_relay_replaced_total counter\n");
  add("kiv_relay_replaced_total ", r(m.replaced), "\n");
  add("# HELP kiv_relay_refusals_total Requests and connections refused, by reason.\n");
  add("# TYPE kiv_relay_refusals_total counter\n");
  add("kiv_relay_refusals_total{reason=\"capacity\"} ", r(m.refused_capacity), "\n");
  add("kiv_relay_refusals_total{reason=\"not_found\"} ", r(m.refused_not_found), "\n");
  add("kiv_relay_refusals_total{reason=\"conflict\"} ", r(m.refused_conflict), "\n");
  add("kiv_relay_refusals_total{reason=\"bad_request\"} ", r(m.refused_bad_request), "\n");
  add("kiv_relay_refusals_total{reason=\"method\"} ", r(m.refused_method), "\n");
  add("kiv_relay_refusals_total{reason=\"overflow\"} ", r(m.refused_overflow), "\n");
  return out;
}

// Ends a plain HTTP exchange so the client sees the end of the body.
asio::awaitable<void> finish_stream(PlainStream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  co_return;
}
asio::awaitable<void> finish_stream(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(use_tuple);
  co_await stream.next_layer().async_wait_sent(use_tuple);
  beast::get_lowest_layer(stream).close();
}

template <class Stream>
asio::awaitable<void> respond(Stream& stream, http::response<http::string_body> res) {
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await http::async_write(stream, res, use_tuple);
  co_await finish_stream(stream);
}

struct Route {
  enum { nameplates, healthz, metrics, pair, channel, not_found, bad_request } kind = not_found;
  std::string key;
  int slot = 0;
};

Route route(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return {Route::bad_request};
  std::string path = parsed->path();
  if (path == "/v1/nameplates") return {Route::nameplates};
  if (path == "/healthz") return {Route::healthz};
  if (path == "/metrics") return {Route::metrics};
  constexpr std::string_view pair_prefix = "/v1/pair/", channel_prefix = "/v1/ch/";
  if (path.starts_with(pair_prefix)) return {Route::pair, path.substr(pair_prefix.size())};
  if (path.starts_with(channel_prefix)) {
    Route r{Route::channel, path.substr(channel_prefix.size())};
    if (!valid_routing_id(r.key)) return {Route::bad_request};
    int roles = 0;
    for (auto param : parsed->params()) {
      if (param.key != "role") continue;
      ++roles;
      if (param.value == "host") r.slot = 0;
      else if (param.value == "client") r.slot = 1;
      else return {Route::bad_request};
    }
    if (roles != 1) return {Route::bad_request};
    return r;
  }
  return {Route::not_found};
}

struct HttpGauge {
  explicit HttpGauge(Metrics& m) : m_(m) { m_.http_connections.fetch_add(1, std::memory_order_relaxed); }
  ~HttpGauge() { release(); }
  void release() {
    if (!released_) m_.http_connections.fetch_sub(1, std::memory_order_relaxed);
    released_ = true;
  }
  Metrics& m_;
  bool released_ = false;
};

// Counts a WebSocket from the start of its opening handshake until it ends,
// so that a shutdown also waits for connections still in their handshake.
struct WebSocketCount {
  explicit WebSocketCount(Server& s) : s(&s) { s.websockets.fetch_add(1); }
  WebSocketCount(WebSocketCount&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  WebSocketCount& operator=(WebSocketCount&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
  ~WebSocketCount() {
    if (s) s->websockets.fetch_sub(1);
  }
  Server* s;
};

// A connection that became a relayed WebSocket.
struct Accepted {
  ConnPtr conn;
  log::Scope scope;
  WebSocketCount count;
};

// Answers one HTTP request; an upgrade on a relay path comes back as the
// accepted WebSocket. Returning (rather than relaying from here) frees this
// frame, the request and its buffers before the long-lived part starts:
// that is most of the memory of an idle channel.
template <class Stream>
asio::awaitable<std::optional<Accepted>> serve_http(Server& s, Stream stream, std::uint64_t id) {
  auto scope = log::Scope(kLog).with("conn", id);
  HttpGauge gauge(s.metrics);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(4096);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (ec) {
    bool malformed = ec.category() == error_code(http::error::bad_method).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) {
      s.metrics.refused_bad_request.fetch_add(1, std::memory_order_relaxed);
      co_await respond(stream, make_response(http::status::bad_request, 11, "bad request\n"));
    }
    co_return std::nullopt;
  }
  auto req = parser.release();
  auto version = req.version();
  Route r = route(req.target());
  auto refuse = [&](http::status st, std::atomic<std::uint64_t>& counter, std::string body) {
    counter.fetch_add(1, std::memory_order_relaxed);
    return respond(stream, make_response(st, version, std::move(body)));
  };
  auto method_not_allowed = [&](std::string_view allow) {
    s.metrics.refused_method.fetch_add(1, std::memory_order_relaxed);
    auto res = make_response(http::status::method_not_allowed, version, "method not allowed\n");
    res.set(http::field::allow, allow);
    return respond(stream, std::move(res));
  };

  switch (r.kind) {
    case Route::bad_request:
      co_await refuse(http::status::bad_request, s.metrics.refused_bad_request, "bad request\n");
      co_return std::nullopt;
    case Route::not_found:
      co_await refuse(http::status::not_found, s.metrics.refused_not_found, "not found\n");
      co_return std::nullopt;
    case Route::nameplates: {
      if (req.method() != http::verb::post) {
        co_await method_not_allowed("POST");
        co_return std::nullopt;
      }
      auto name = issue_nameplate(s);
      if (!name) {
        co_await refuse(http::status::service_unavailable, s.metrics.refused_capacity, "too many pairings\n");
        co_return std::nullopt;
      }
      s.metrics.nameplates_issued.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "nameplate issued");
      co_await respond(
          stream, make_response(http::status::ok, version, fmt::format("{{\"nameplate\":\"{}\"}}", *name),
                                "application/json"));
      co_return std::nullopt;
    }
    case Route::healthz:
    case Route::metrics: {
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await method_not_allowed("GET, HEAD");
        co_return std::nullopt;
      }
      auto res = r.kind == Route::healthz
                     ? make_response(http::status::ok, version, "ok")
                     : make_response(http::status::ok, version, metrics_text(s), "text/plain; version=0.0.4");
      co_await respond(stream, std::move(res));
      co_return std::nullopt;
    }
    case Route::pair:
    case Route::channel:
      break;
  }

  if (!websocket::is_upgrade(req)) {
    s.metrics.refused_bad_request.fetch_add(1, std::memory_order_relaxed);
    auto res = make_response(http::status::upgrade_required, version, "websocket upgrade required\n");
    res.set(http::field::upgrade, "websocket");
    co_await respond(stream, std::move(res));
    co_return std::nullopt;
  }
  Kind kind = r.kind == Route::pair ? Kind::pair : Kind::channel;
  if (kind == Kind::pair) {
    JoinStatus st = valid_nameplate(r.key) ? check_pair(s, r.key) : JoinStatus::not_found;
    if (st == JoinStatus::not_found) {
      co_await refuse(http::status::not_found, s.metrics.refused_not_found, "unknown nameplate\n");
      co_return std::nullopt;
    }
    if (st == JoinStatus::conflict) {
      co_await refuse(http::status::conflict, s.metrics.refused_conflict, "pairing already has two sides\n");
      co_return std::nullopt;
    }
  }

  auto strand = beast::get_lowest_layer(stream).get_executor();
  auto c = std::make_shared<Conn>(strand, kind, std::move(r.key), r.slot, id);
  WebSocketCount count(s);
  using Ws = std::conditional_t<std::is_same_v<Stream, PlainStream>, PlainWs, TlsWs>;
  auto& ws = c->ws.template emplace<Ws>(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = s.config.idle_timeout;
  // Beast restarts its idle clock only when a read starts, and the
  // forwarding read stays pending across the peers' keepalive pings. With
  // keep-alive pings on, anything received (pings included) counts as
  // traffic; a silent connection is pinged at half the limit and closed when
  // nothing at all has come back by the limit.
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kiv-relay"); }));
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) {
    log::debug(scope, "websocket handshake failed: {}", aec.message());
    co_return std::nullopt;
  }
  gauge.release();
  auto path_scope = scope.with("path", kind == Kind::pair ? "pair" : (c->slot == 0 ? "host" : "client"));
  std::optional<Accepted> accepted(Accepted{std::move(c), std::move(path_scope), std::move(count)});
  co_return accepted;
}

struct ConnectionCount {
  explicit ConnectionCount(Server& s) : s_(s) {}
  ~ConnectionCount() { s_.connections.fetch_sub(1); }
  Server& s_;
};

// The opening part of a connection, up to an accepted WebSocket. Each stream
// layer is built and moved on inside these short-lived frames: a moved-from
// stream keeps an allocation of its own, which should not last as long as
// the connection.
asio::awaitable<std::optional<Accepted>> accept_plain(Server& s, tcp::socket socket, std::uint64_t id) {
  PlainStream stream(std::move(socket));
  co_return co_await serve_http(s, std::move(stream), id);
}

asio::awaitable<std::optional<Accepted>> accept_tls(Server& s, tcp::socket socket, std::uint64_t id) {
  PlainStream stream(std::move(socket));
  TlsStream tls(CoalescingStream(std::move(stream)), *s.config.tls);
  beast::get_lowest_layer(tls).expires_after(kHandshakeTimeout);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    log::debug(log::Scope(kLog).with("conn", id), "TLS handshake failed: {}", ec.message());
    co_return std::nullopt;
  }
  co_return co_await serve_http(s, std::move(tls), id);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> s, tcp::socket socket) {
  ConnectionCount count(*s);
  std::uint64_t id = s->next_id.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::optional<Accepted> accepted;
  if (s->config.tls) {
    auto accepting = accept_tls(*s, std::move(socket), id);
    accepted = co_await std::move(accepting);
  } else {
    auto accepting = accept_plain(*s, std::move(socket), id);
    accepted = co_await std::move(accepting);
  }
  if (accepted) co_await run_websocket(*s, std::move(accepted->conn), std::move(accepted->scope));
}

// Past the connection cap: a short answer without reading the request.
asio::awaitable<void> refuse_capacity(std::shared_ptr<Server> s, tcp::socket socket) {
  ConnectionCount count(*s);
  s->metrics.refused_capacity.fetch_add(1, std::memory_order_relaxed);
  static constexpr std::string_view answer =
      "HTTP/1.1 503 Service Unavailable\r\nServer: kiv-relay\r\nContent-Type: text/plain\r\n"
      "Content-Length: 18\r\nRetry-After: 5\r\nConnection: close\r\n\r\nrelay at capacity\n";
  PlainStream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  if (s->config.tls) {
    TlsStream tls(CoalescingStream(std::move(stream)), *s->config.tls);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await asio::async_write(tls, asio::buffer(answer), use_tuple);
    co_await finish_stream(tls);
  } else {
    co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
    co_await finish_stream(stream);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> s) {
  // Answering refusals costs little, but not nothing: beyond this many the
  // socket is simply closed.
  const std::size_t hard_limit = s->config.max_connections + s->config.max_connections / 10 + 16;
  asio::steady_timer backoff(s->acceptor.get_executor());
  for (;;) {
    asio::any_io_executor strand = s->io.get_executor();
    if (!s->config.single_thread) strand = asio::make_strand(s->io);
    auto [ec, socket] = co_await s->acceptor.async_accept(strand, use_tuple);
    if (s->stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      log::warn(kLog, "accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    std::size_t open = s->connections.fetch_add(1) + 1;
    if (open > hard_limit) {
      s->metrics.refused_capacity.fetch_add(1, std::memory_order_relaxed);
      s->connections.fetch_sub(1);
      continue;  // socket closed by its destructor
    }
    if (open > s->config.max_connections) {
      asio::co_spawn(strand, refuse_capacity(s, std::move(socket)), asio::detached);
      continue;
    }
    asio::co_spawn(strand, serve_connection(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

// ------------------------------------------------------------- public API

bool valid_routing_id(std::string_view id) {
  if (id.size() != 26) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

bool valid_nameplate(std::string_view nameplate) {
  if (nameplate.empty() || nameplate.size() > 12 || nameplate.front() == '0') return false;
  for (char c : nameplate)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<tcp::endpoint> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("listen address {} has no port", text);
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return make_error("invalid port in listen address {}", text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return make_error("invalid address in listen address {}", text);
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

Result<std::shared_ptr<asio::ssl::context>> load_tls(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS certificate {}", cert_file);
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS key {}", key_file);
  return ctx;
}

Result<std::shared_ptr<Server>> start_server(asio::io_context& io, Config config) {
  auto s = std::make_shared<Server>(io, std::move(config));
  error_code ec;
  auto& a = s->acceptor;
  a.open(s->config.listen.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(s->config.listen, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return wrap(os_error(ec), "listen on {}:{}", s->config.listen.address().to_string(), s->config.listen.port());
  }
  asio::co_spawn(a.get_executor(), accept_loop(s), asio::detached);
  return s;
}

tcp::endpoint local_endpoint(const Server& server) {
  error_code ec;
  return server.acceptor.local_endpoint(ec);
}

asio::awaitable<void> shutdown(std::shared_ptr<Server> s, std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(s->registry.mutex);
    s->stopping = true;
  }
  asio::post(s->acceptor.get_executor(), [s] {
    error_code ignored;
    s->acceptor.close(ignored);
  });
  std::vector<ConnPtr> all;
  {
    std::lock_guard lock(s->registry.mutex);
    for (auto& [k, e] : s->registry.nameplates)
      for (auto& c : e.slots)
        if (c) all.push_back(c);
    for (auto& [k, e] : s->registry.channels)
      for (auto& c : e.slots)
        if (c) all.push_back(c);
  }
  for (auto& c : all) close_once(c, websocket::close_reason(websocket::close_code::going_away, "relay shutting down"));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + grace;
  while (s->websockets.load() > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace kiv::relay
