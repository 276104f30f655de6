/*
 * Reads a single request from a fresh connection, then either answers it and ends the stream or
 * passes the stream to accept_websocket. The request must first arrive within the arrival's
 * deadline, then it is routed, and a relay path passes the upgrade test, the join rate and
 * check_join in that order, so that a cheap refusal comes before a costly one. Responses go out
 * through respond, which also closes the connection, and refusals raise a counter in the server's
 * metrics. The caller gets a value only for an accepted WebSocket.
 */
#include "http_session.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include <tuple>

#include "net/relay_protocol.hpp"
#include "net/ws_handshake.hpp"
#include "routes.hpp"
#include "server.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connection waits alone until its partner comes, which may take a while.
constexpr auto kWaitingRetry = std::chrono::seconds(10);

// keep_alive(false) announces the close that respond performs after the write. prepare_payload
// derives Content-Length from the body, so the body must be set before it.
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

// Starts a fresh timeout, since reading the request may have used up most of the arrival's
// deadline. `res` is taken by value and lives in the coroutine's frame, so the lambdas below can
// return this awaitable after their own locals are gone. A failed write is ignored and the stream
// is finished all the same.
template <class Stream>
asio::awaitable<void> respond(Stream& stream, http::response<http::string_body> res) {
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await http::async_write(stream, res, use_tuple);
  co_await finish_stream(stream);
}

// Counts the connection as HTTP for as long as serve_http runs, whichever co_return it leaves by.
// `released_` lets release() run early without the destructor subtracting a second time.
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

}  // namespace

// The shutdown marks the end of the body for the client, and its error is ignored because the peer
// may already be gone. Nothing is awaited; it is a coroutine so that respond can treat both stream
// types alike.
asio::awaitable<void> finish_stream(PlainStream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  co_return;
}

// A TLS shutdown waits for the peer's own close notification, so the five seconds keep a silent
// peer from holding the connection. Errors are dropped, and the socket is closed whatever the
// outcome.
asio::awaitable<void> finish_stream(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(use_tuple);
  co_await stream.next_layer().async_wait_sent(use_tuple);
  beast::get_lowest_layer(stream).close();
}

// Owns the stream for the whole exchange. An empty result covers answered requests, dropped
// connections and failed handshakes alike; the caller has nothing left to send in any of them.
template <class Stream>
asio::awaitable<std::optional<Accepted>> serve_http(Server& s, Stream stream, Arrival arrival) {
  auto scope = log::Scope(kLog).with("conn", arrival.id);
  HttpGauge gauge(s.metrics);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Going over either limit fails the read with an HTTP error, which is answered below as a bad
  // request: a body of 4097 bytes gets a 400.
  parser.header_limit(8192);
  parser.body_limit(4096);
  beast::get_lowest_layer(stream).expires_at(arrival.deadline);
  error_code ec;
  {
    // The inner block ends the watch as soon as the read is over, before end_opening runs.
    // `opening` can be null, as the test below shows.
    OpeningWatch watch(arrival.opening.get(), beast::get_lowest_layer(stream));
    std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
  }
  if (arrival.opening) {
    end_opening(s.registry, *arrival.opening);
    // Looked at before `ec`, so that an evicted connection counts neither as a timeout nor as a
    // bad request, whatever the read returned.
    if (arrival.opening->evicted) {
      log::debug(scope, "closed to make room before its request was in");
      co_return std::nullopt;
    }
  }
  // Beast closes the socket when its timer expires, so no answer can be sent here.
  if (ec == beast::error::timeout) {
    s.metrics.refused_timeout.fetch_add(1, std::memory_order_relaxed);
    log::debug(scope, "dropped: no complete request in time");
    co_return std::nullopt;
  }
  if (ec) {
    // Any error of Beast's HTTP category means bytes that broke the parser's rules, except the two
    // that mean the peer stopped sending: before a request, or in the middle of one. Those, and
    // socket errors such as a reset, end without an answer. The 400 uses version 11 (HTTP/1.1), as
    // there is no complete request to take a version from.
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
  // Not a coroutine itself: it counts and builds the response at the call, then returns respond's
  // awaitable, which must be awaited for anything to be sent.
  auto refuse = [&](http::status st, std::atomic<std::uint64_t>& counter, std::string body) {
    counter.fetch_add(1, std::memory_order_relaxed);
    return respond(stream, make_response(st, version, std::move(body)));
  };
  // A refusal that passes with time: the client is told when to try again.
  auto refuse_for_now = [&](http::status st, std::atomic<std::uint64_t>& counter, std::chrono::seconds retry_after,
                            std::string body) {
    counter.fetch_add(1, std::memory_order_relaxed);
    // Logs the body's first line without its newline. It has to come before the body is moved into
    // the response.
    log::debug(scope.with("addr", arrival.client.to_string()), "refused: {}",
               std::string_view(body).substr(0, body.find('\n')));
    auto res = make_response(st, version, std::move(body));
    res.set(http::field::retry_after, std::to_string(retry_after.count()));
    return respond(stream, std::move(res));
  };
  // A request counted against the address's rate of `rate`; false when it
  // was refused.
  auto within_rate = [&](Rate rate, std::atomic<std::uint64_t>& counter, std::string body) -> asio::awaitable<bool> {
    // A full address table is the relay's own shortage, so it gives a 503 under refused_capacity;
    // an exceeded rate gives a 429 under the caller's counter. This coroutine reaches its captures
    // through the lambda object, which must therefore outlive it, as it does in this frame.
    Verdict v = take(s.addresses, arrival.client, rate, Clock::now());
    if (v.outcome == Verdict::allowed) co_return true;
    if (v.outcome == Verdict::table_full)
      co_await refuse_for_now(http::status::service_unavailable, s.metrics.refused_capacity, v.retry_after,
                              "relay at capacity\n");
    else
      co_await refuse_for_now(http::status::too_many_requests, counter, v.retry_after, std::move(body));
    co_return false;
  };
  auto method_not_allowed = [&](std::string_view allow) {
    s.metrics.refused_method.fetch_add(1, std::memory_order_relaxed);
    auto res = make_response(http::status::method_not_allowed, version, "method not allowed\n");
    // HTTP requires a 405 to name the methods that are allowed.
    res.set(http::field::allow, allow);
    return respond(stream, std::move(res));
  };

  // Only the two relay paths leave the switch; the other cases answer and return.
  switch (r.kind) {
    case Route::bad_request:
      co_await refuse(http::status::bad_request, s.metrics.refused_bad_request, "bad request\n");
      co_return std::nullopt;
    case Route::not_found:
      co_await refuse(http::status::not_found, s.metrics.refused_not_found, "not found\n");
      co_return std::nullopt;
    case Route::nameplates: {
      // Tested before the rate, so a wrong method spends none of the address's allowance.
      if (req.method() != http::verb::post) {
        co_await method_not_allowed("POST");
        co_return std::nullopt;
      }
      auto allowed = within_rate(Rate::nameplates, s.metrics.refused_nameplate_rate,
                                 "too many nameplate requests from this address\n");
      // An awaitable is move-only and starts when awaited, so the rate is charged here, before a
      // nameplate is taken from the registry.
      if (!co_await std::move(allowed)) co_return std::nullopt;
      auto name = issue_nameplate(s.registry, s.config.nameplate_lifetime, arrival.client);
      if (!name) {
        co_await refuse(http::status::service_unavailable, s.metrics.refused_capacity, "too many pairings\n");
        co_return std::nullopt;
      }
      s.metrics.nameplates_issued.fetch_add(1, std::memory_order_relaxed);
      log::debug(scope, "nameplate issued");
      // Doubled braces are fmt's escape for literal ones: a member m with the name 7 gives
      // {"m":"7"}.
      co_await respond(stream, make_response(http::status::ok, version,
                                             fmt::format("{{\"{}\":\"{}\"}}", relay_protocol::kNameplateMember, *name),
                                             "application/json"));
      co_return std::nullopt;
    }
    case Route::healthz:
    case Route::metrics: {
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await method_not_allowed("GET, HEAD");
        co_return std::nullopt;
      }
      auto res = r.kind == Route::healthz ? make_response(http::status::ok, version, "ok")
                                          : make_response(http::status::ok, version,
                                                          metrics_text(s.metrics, s.registry.gauges,
                                                                       s.addresses.gauges),
                                                          "text/plain; version=0.0.4");
      co_await respond(stream, std::move(res));
      co_return std::nullopt;
    }
    case Route::pair:
    case Route::channel:
      break;
  }

  // Comes before the join checks, so a plain request to a relay path costs no pairing attempt.
  if (!ws_handshake::is_upgrade(req)) {
    s.metrics.refused_bad_request.fetch_add(1, std::memory_order_relaxed);
    auto res = make_response(http::status::upgrade_required, version, "websocket upgrade required\n");
    res.set(http::field::upgrade, "websocket");
    co_await respond(stream, std::move(res));
    co_return std::nullopt;
  }
  Kind kind = r.kind == Route::pair ? Kind::pair : Kind::channel;
  // Every pairing attempt counts, found or not: guessing nameplates is what
  // the rate is there to slow down.
  if (kind == Kind::pair) {
    auto allowed =
        within_rate(Rate::joins, s.metrics.refused_join_rate, "too many pairing attempts from this address\n");
    if (!co_await std::move(allowed)) co_return std::nullopt;
  }
  // A pairing key that is no valid nameplate keeps this initial value and gets the same 404 as an
  // unknown one, without reaching check_join. Channel keys go to check_join untested.
  JoinStatus st = JoinStatus::not_found;
  std::chrono::seconds retry_after{0};
  if (kind == Kind::channel || valid_nameplate(r.key))
    st = check_join(s.registry, kind, r.key, r.slot, arrival.client, &retry_after);
  if (st == JoinStatus::slowed) {
    co_await refuse_for_now(http::status::too_many_requests, s.metrics.refused_failed_joins, retry_after,
                            "too many pairing attempts that found no nameplate from this address\n");
    co_return std::nullopt;
  }
  if (st == JoinStatus::not_found) {
    // The client sees the same answer for both kinds; only the metrics tell them apart.
    auto& counter = kind == Kind::pair ? s.metrics.refused_nameplate_unknown : s.metrics.refused_not_found;
    co_await refuse(http::status::not_found, counter, "no such nameplate\n");
    co_return std::nullopt;
  }
  if (st == JoinStatus::conflict) {
    co_await refuse(http::status::conflict, s.metrics.refused_conflict, "nameplate already in use\n");
    co_return std::nullopt;
  }
  if (st == JoinStatus::waiting_limit) {
    co_await refuse_for_now(http::status::too_many_requests, s.metrics.refused_address_waiting, kWaitingRetry,
                            "too many connections from this address waiting\n");
    co_return std::nullopt;
  }

  // A client may send its first frames right behind the request, in the
  // same read: they belong to the WebSocket.
  const auto early = buffer.cdata();
  // `early` points into `buffer`, which must stay untouched until accept_websocket has copied it.
  // `r.key` is moved from and must not be read after this.
  auto accepted = co_await accept_websocket(s, stream, req, kind, std::move(r.key), r.slot, arrival, scope,
                                            {static_cast<const std::uint8_t*>(early.data()), early.size()});
  // The gauge still counts the connection during the handshake. From here the WebSocketCount in
  // `accepted` stands for it; after a failed handshake the destructor does the release.
  if (accepted) gauge.release();
  co_return accepted;
}

// These match the extern declarations in the header. A further stream type needs its own line
// here, or its callers fail to link.
template asio::awaitable<std::optional<Accepted>> serve_http(Server&, PlainStream, Arrival);
template asio::awaitable<std::optional<Accepted>> serve_http(Server&, TlsStream, Arrival);

}  // namespace kiv::relay
