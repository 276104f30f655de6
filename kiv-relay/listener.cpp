// The listening socket: the accept loop with its connection cap, the start of
// each connection (client address, per-address limit, TLS handshake, HTTP
// request, WebSocket), and the stop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "forward.hpp"
#include "address_limits.hpp"
#include "http_session.hpp"
#include "net/relay_protocol.hpp"
#include "proxy_header.hpp"
#include "relay.hpp"
#include "server.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a client refused for the relay's capacity is told to wait.
constexpr std::chrono::seconds kCapacityRetry{5};

struct ConnectionCount {
  explicit ConnectionCount(Server& s) : s_(s) {}
  ~ConnectionCount() { s_.connections.fetch_sub(1); }
  Server& s_;
};

// A relayed WebSocket with the place its client address holds.
struct Opened {
  Accepted accepted;
  AddressHold hold;
};

// An evicted waiter gets the usual close; its peer has this long to answer,
// since until then it still takes a place.
constexpr std::chrono::seconds kEvictedCloseLimit{2};

// A connection in the eviction table until its request is in (or it ends
// before that).
struct OpeningEntry {
  OpeningEntry(Registry& r, std::shared_ptr<Opening> o) : registry(r), opening(std::move(o)) {
    add_opening(registry, opening);
  }
  OpeningEntry(const OpeningEntry&) = delete;
  OpeningEntry& operator=(const OpeningEntry&) = delete;
  ~OpeningEntry() { end_opening(registry, *opening); }
  Registry& registry;
  std::shared_ptr<Opening> opening;
};

// Closes what make_room chose and counts it.
void evict(Server& s, const Evictable& victim) {
  switch (victim.kind) {
    case EvictableKind::request:
      s.metrics.evicted_request.fetch_add(1, std::memory_order_relaxed);
      asio::post(victim.opening->strand, [o = victim.opening] {
        o->evicted = true;
        if (o->stream) o->stream->close();
      });
      return;
    case EvictableKind::waiting_channel:
    case EvictableKind::waiting_pairing:
      (victim.kind == EvictableKind::waiting_channel ? s.metrics.evicted_waiting_channel
                                                     : s.metrics.evicted_waiting_pairing)
          .fetch_add(1, std::memory_order_relaxed);
      close_once(victim.waiter, close_with(relay_protocol::kCloseNormal, "relay full, reconnect later"),
                 kEvictedCloseLimit);
      return;
  }
}

// An HTTP answer written before the request is read, to refuse a connection
// as it arrives.
std::string early_answer(std::string_view status, std::chrono::seconds retry_after, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nServer: kiv-relay\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Retry-After: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), retry_after.count(), body);
}

// Sends `answer` without reading the request (under TLS after the handshake).
// The request is read and thrown away afterwards, for a short while: closing
// with it unread would reset the connection, and the client could lose the
// answer.
asio::awaitable<void> refuse_early(Server& s, PlainStream stream, std::string answer) {
  stream.expires_after(std::chrono::seconds(5));
  if (s.config.tls) {
    TlsStream tls(CoalescingStream(std::move(stream)), *s.config.tls);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await asio::async_write(tls, asio::buffer(answer), use_tuple);
    co_await finish_stream(tls);
    co_return;
  }
  co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 4096> discard;
  for (std::size_t drained = 0; drained < 64 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(discard), use_tuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

bool trusted_proxy(const Config& config, const asio::ip::address& peer) {
  const auto plain = unmapped(peer);
  return std::find(config.trusted_proxies.begin(), config.trusted_proxies.end(), plain) !=
         config.trusted_proxies.end();
}

struct ProxyRead {
  Result<ProxyHeader> header;
  bool late = false;  // the deadline passed before it was all in
};

// Reads exactly one PROXY v2 header: its fixed part, then the length it
// announces, so that not a byte of the request behind it is taken.
asio::awaitable<ProxyRead> read_proxy_header(PlainStream& stream) {
  std::array<std::uint8_t, kProxyHeaderMaxSize> bytes;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes.data(), kProxyHeaderFixedSize), use_tuple);
  if (ec) co_return ProxyRead{os_error(ec), ec == beast::error::timeout};
  auto size = proxy_header_size(std::span(bytes).first(kProxyHeaderFixedSize));
  if (!size) co_return ProxyRead{std::move(size).error()};
  auto [rec, rn] = co_await asio::async_read(
      stream, asio::buffer(bytes.data() + kProxyHeaderFixedSize, *size - kProxyHeaderFixedSize), use_tuple);
  if (rec) co_return ProxyRead{os_error(rec), rec == beast::error::timeout};
  co_return ProxyRead{parse_proxy_header(std::span(bytes).first(*size))};
}

asio::awaitable<std::optional<Accepted>> accept_tls(Server& s, PlainStream stream, Arrival arrival) {
  TlsStream tls(CoalescingStream(std::move(stream)), *s.config.tls);
  beast::get_lowest_layer(tls).expires_at(arrival.deadline);
  error_code ec;
  {
    OpeningWatch watch(arrival.opening.get(), beast::get_lowest_layer(tls));
    std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
  }
  if (arrival.opening && arrival.opening->evicted) co_return std::nullopt;
  if (ec) {
    if (ec == beast::error::timeout) s.metrics.refused_timeout.fetch_add(1, std::memory_order_relaxed);
    log::debug(log::Scope(kLog).with("conn", arrival.id), "TLS handshake failed: {}", ec.message());
    co_return std::nullopt;
  }
  co_return co_await serve_http(s, std::move(tls), arrival);
}

// The opening part of a connection, up to an accepted WebSocket: the client's
// address (from a trusted proxy's header, else the TCP peer), its place among
// that address's connections, the TLS handshake and the request. Each stream
// layer is built and moved on inside short-lived frames: a moved-from stream
// keeps an allocation of its own, which should not last as long as the
// connection.
asio::awaitable<std::optional<Opened>> open_connection(Server& s, tcp::socket socket, std::uint64_t id) {
  auto scope = log::Scope(kLog).with("conn", id);
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return std::nullopt;  // gone already
  Arrival arrival{id, {}, Clock::now() + s.config.request_timeout};
  PlainStream stream(std::move(socket));
  asio::ip::address client = peer.address();
  if (trusted_proxy(s.config, client)) {
    stream.expires_at(arrival.deadline);
    auto reading = read_proxy_header(stream);
    ProxyRead read = co_await std::move(reading);
    if (!read.header) {
      (read.late ? s.metrics.refused_timeout : s.metrics.refused_proxy_header).fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "dropped: no valid PROXY header from {}: {}", client.to_string(), read.header.error().chain());
      co_return std::nullopt;
    }
    if (read.header->source) client = *read.header->source;
  }
  arrival.client = client_key(client);

  const Verdict verdict = admit_connection(s.addresses, arrival.client, Clock::now());
  if (verdict.outcome == Verdict::too_often) {
    s.metrics.refused_connection_rate.fetch_add(1, std::memory_order_relaxed);
    log::debug(scope.with("addr", arrival.client.to_string()), "refused: new connections from this address too often");
    // Under TLS an answer would cost a handshake, which is what a flood of
    // new connections is after: the connection is closed unanswered.
    if (s.config.tls) co_return std::nullopt;
    auto refusing = refuse_early(s, std::move(stream), early_answer("429 Too Many Requests", verdict.retry_after,
                                                                    "too many new connections from this address\n"));
    co_await std::move(refusing);
    co_return std::nullopt;
  }
  if (verdict.outcome != Verdict::allowed) {
    const bool full = verdict.outcome == Verdict::table_full;
    (full ? s.metrics.refused_capacity : s.metrics.refused_address_connections)
        .fetch_add(1, std::memory_order_relaxed);
    log::debug(scope.with("addr", arrival.client.to_string()), "refused: {}",
               full ? "address table full" : "too many connections from this address");
    std::string answer;
    if (full) answer = early_answer("503 Service Unavailable", verdict.retry_after, "relay at capacity\n");
    else
      answer = early_answer("429 Too Many Requests", verdict.retry_after, "too many connections from this address\n");
    auto refusing = refuse_early(s, std::move(stream), std::move(answer));
    co_await std::move(refusing);
    co_return std::nullopt;
  }
  AddressHold hold(s.addresses, arrival.client);

  // A full relay lets a newcomer in by closing a connection that holds a
  // place without using it, from whoever holds the most. A refusal is only
  // answered while answering is affordable: a flood of refused connections
  // must not fill the places newcomers get in by.
  if (const std::size_t open = s.connections.load(); open > s.config.max_connections) {
    auto victim = make_room(s.registry, arrival.client);
    if (!victim) {
      s.metrics.refused_capacity.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope.with("addr", arrival.client.to_string()), "refused: relay full");
      if (open > hard_connection_limit(s.config.max_connections)) co_return std::nullopt;
      auto refusing = refuse_early(s, std::move(stream), early_answer("503 Service Unavailable", kCapacityRetry,
                                                                      "relay at capacity\n"));
      co_await std::move(refusing);
      co_return std::nullopt;
    }
    evict(s, *victim);
  }
  arrival.opening = std::make_shared<Opening>(stream.get_executor(), id, arrival.client);
  OpeningEntry opening(s.registry, arrival.opening);

  std::optional<Accepted> accepted;
  if (s.config.tls) {
    auto accepting = accept_tls(s, std::move(stream), arrival);
    accepted = co_await std::move(accepting);
  } else {
    auto serving = serve_http(s, std::move(stream), arrival);
    accepted = co_await std::move(serving);
  }
  if (!accepted) co_return std::nullopt;
  std::optional<Opened> opened(Opened{std::move(*accepted), std::move(hold)});
  co_return opened;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> s, tcp::socket socket) {
  ConnectionCount count(*s);
  std::uint64_t id = s->next_id.fetch_add(1, std::memory_order_relaxed);
  auto opening = open_connection(*s, std::move(socket), id);
  std::optional<Opened> opened = co_await std::move(opening);
  if (opened) co_await run_websocket(*s, std::move(opened->accepted.conn), std::move(opened->accepted.scope));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> s) {
  // Past max_connections a newcomer gets in only if another connection makes
  // room (open_connection), which is decided once its address is known.
  const std::size_t ceiling = connection_ceiling(s->config.max_connections);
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
    if (open > ceiling) {
      s->metrics.refused_capacity.fetch_add(1, std::memory_order_relaxed);
      s->connections.fetch_sub(1);
      continue;  // socket closed by its destructor
    }
    asio::co_spawn(strand, serve_connection(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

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
  stop_joining(s->registry);
  s->stopping = true;
  asio::post(s->acceptor.get_executor(), [s] {
    error_code ignored;
    s->acceptor.close(ignored);
  });
  for (auto& c : all_connections(s->registry))
    close_once(c, close_with(relay_protocol::kCloseShutdown, "relay shutting down"));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + grace;
  while (s->websockets.load() > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(use_tuple);
  }
}

void release_connections(Server& server) { unlink_all(server.registry); }

}  // namespace kiv::relay
