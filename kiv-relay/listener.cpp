// The listening socket: the accept loop with its connection cap, the start of
// each connection (TLS handshake, HTTP request, WebSocket), and the stop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <string_view>
#include <vector>

#include "forward.hpp"
#include "http_session.hpp"
#include "net/relay_protocol.hpp"
#include "relay.hpp"
#include "server.hpp"

namespace kiv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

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

}  // namespace kiv::relay
