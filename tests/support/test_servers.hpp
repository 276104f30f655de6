#pragma once
// Loopback servers and an event loop for network tests.
//
//   IoRunner            an io_context on two threads; run(awaitable) waits for
//                       the result with a generous bound.
//   ScriptedServer      listens on 127.0.0.1:0 and runs a script coroutine on
//                       every accepted TCP connection.
//   websocket_script    turns a script over a Beast server WebSocket into a
//                       connection script (plain or, with tls_server_context,
//                       TLS); the handshake request head is recorded.
//   read_head / write_all  small helpers for raw HTTP scripts.
//   loopback_sockets    two connected loopback TCP sockets.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds generous_bound{60};

// Two connected loopback sockets: the connecting end and the accepted end.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopback_sockets() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

class IoRunner {
 public:
  IoRunner() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs the coroutine on a fresh strand and returns its result. A result that
  // does not come within the bound ends the test binary: a hang is a failure.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds bound = generous_bound) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(io_), std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
    if (future.wait_for(bound) != std::future_status::ready) {
      std::fprintf(stderr, "test task did not finish within %llds\n", static_cast<long long>(bound.count()));
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

  ScriptedServer(asio::io_context& io, Script script) : state_(std::make_shared<State>(io, std::move(script))) {
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
  }
  ~ScriptedServer() {
    auto state = state_;
    asio::post(state->acceptor.get_executor(), [state] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    });
  }
  std::uint16_t port() const { return state_->port; }
  int connections() const { return state_->connections.load(); }

 private:
  struct State {
    State(asio::io_context& io, Script s)
        : acceptor(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port(acceptor.local_endpoint().port()),
          script(std::move(s)) {}
    tcp::acceptor acceptor;
    std::uint16_t port;
    Script script;
    std::atomic<int> connections{0};
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    co_await state->script(socket);
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      tcp::socket socket(asio::make_strand(state->acceptor.get_executor()));
      auto [ec] = co_await state->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++state->connections;
      asio::co_spawn(socket.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

// Reads up to and including the first blank line ("" when the peer closes
// first). Bytes after the blank line may be consumed too.
inline asio::awaitable<std::string> read_head(tcp::socket& socket) {
  std::string data;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  data.resize(n);
  co_return data;
}

inline asio::awaitable<void> write_all(tcp::socket& socket, std::string data) {
  co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

// Reads until the peer closes (or fails); what arrived.
inline asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    data.append(buf, n);
    if (ec) co_return data;
  }
}

inline std::string test_data(const std::string& name) { return std::string(KIV_TEST_DATA) + "/" + name; }

// A TLS server context with tls/<name>.pem and tls/<name>.key.
inline std::shared_ptr<asio::ssl::context> tls_server_context(const std::string& name) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(test_data("tls/" + name + ".pem"));
  ctx->use_private_key_file(test_data("tls/" + name + ".key"), asio::ssl::context::pem);
  return ctx;
}

// The client's trust store is built once per process from SSL_CERT_FILE, so
// every test that makes a TLS connection calls this before its first one.
inline void trust_test_ca() {
  static std::once_flag once;
  std::call_once(once, [] { set_env("SSL_CERT_FILE", test_data("tls/ca.pem")); });
}

using PlainServerWs = websocket::stream<beast::tcp_stream>;
using TlsServerWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Shared record of what the WebSocket server saw.
struct WsServerLog {
  std::mutex mutex;
  std::string last_request_head;
  void set(std::string head) {
    std::lock_guard lock(mutex);
    last_request_head = std::move(head);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return last_request_head;
  }
};

template <class Ws>
asio::awaitable<bool> accept_websocket(Ws& ws, WsServerLog* log) {
  ws.read_message_max(64 * 1024 * 1024);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  if (log) {
    std::ostringstream head;
    head << request.base();
    log->set(head.str());
  }
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Connection script: plain WebSocket handshake, then `body`.
inline ScriptedServer::Script websocket_script(std::function<asio::awaitable<void>(PlainServerWs&)> body,
                                               std::shared_ptr<WsServerLog> log = nullptr) {
  return [body = std::move(body), log](tcp::socket& socket) -> asio::awaitable<void> {
    PlainServerWs ws(std::move(socket));
    if (co_await accept_websocket(ws, log.get())) co_await body(ws);
  };
}

// Connection script: TLS handshake with `ctx`, WebSocket handshake, then `body`.
inline ScriptedServer::Script tls_websocket_script(std::shared_ptr<asio::ssl::context> ctx,
                                                   std::function<asio::awaitable<void>(TlsServerWs&)> body) {
  return [ctx, body = std::move(body)](tcp::socket& socket) -> asio::awaitable<void> {
    TlsServerWs ws(beast::tcp_stream(std::move(socket)), *ctx);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (co_await accept_websocket(ws, nullptr)) co_await body(ws);
  };
}

}  // namespace kiv::test
