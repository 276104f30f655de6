#pragma once
// Test support for the serving code: a loopback WebSocket server that stands
// in for the relay or the browser, a message channel over its connections, a
// runner for coroutine tests, and capture of log and console lines.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/message_channel.hpp"

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using ServerSocket = websocket::stream<asio::ip::tcp::socket>;
// Plays one accepted connection; `n` counts connections from 0.
using ServerScript = std::function<asio::awaitable<void>(int n, ServerSocket& ws)>;

// Accepts connections on a loopback port, one after another, and runs the
// script on each. Records the request targets and counts the pings received.
struct WsTestServer {
  explicit WsTestServer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), ping_wakeup(io) {}

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void start(ServerScript script) { asio::co_spawn(acceptor.get_executor(), serve(std::move(script)), asio::detached); }

  asio::awaitable<void> serve(ServerScript script) {
    for (int n = 0;; ++n) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ServerSocket ws(std::move(socket));
      ws.read_message_max(128 * 1024 * 1024);
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        ++pings;
        ping_wakeup.cancel();
      });
      try {
        beast::http::request<beast::http::empty_body> request;
        beast::flat_buffer buffer;
        co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
        targets.emplace_back(request.target());
        co_await ws.async_accept(request, asio::use_awaitable);
        co_await script(n, ws);
      } catch (const std::exception&) {
        // The script's peer went away; take the next connection.
      }
    }
  }

  // Completes once `n` pings have arrived in all (seen while the script reads).
  asio::awaitable<void> wait_for_pings(int n) {
    while (pings < n) {
      ping_wakeup.expires_at(asio::steady_timer::time_point::max());
      (void)co_await ping_wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::tcp::acceptor acceptor;
  std::vector<std::string> targets;
  int pings = 0;
  asio::steady_timer ping_wakeup;  // never expires: cancelled on each ping
};

// A one-shot event between coroutines of one io_context: wait() completes once
// set() has been called.
struct Signal {
  explicit Signal(asio::io_context& io) : wakeup(io, asio::steady_timer::time_point::max()) {}
  void set() {
    done = true;
    wakeup.cancel();
  }
  asio::awaitable<void> wait() {
    while (!done) (void)co_await wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::steady_timer wakeup;  // never expires: cancelled by set()
  bool done = false;
};

inline asio::awaitable<void> send_text(ServerSocket& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}

inline asio::awaitable<void> send_binary(ServerSocket& ws, std::span<const std::uint8_t> data) {
  ws.binary(true);
  co_await ws.async_write(asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

// Reads (answering pings) until the connection ends; returns the error that ended it.
inline asio::awaitable<boost::system::error_code> read_until_end(ServerSocket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
  }
}

// Closes with `code` and waits for the other side's answer.
inline asio::awaitable<void> close_with(ServerSocket& ws, std::uint16_t code) {
  co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), asio::use_awaitable);
  (void)co_await read_until_end(ws);
}

// The server side's turn-by-turn channel, for running the other half of a
// Noise handshake. A dropped connection ends the handshake with an exception.
inline MessageChannel server_channel(ServerSocket& ws) {
  MessageChannel ch;
  ch.send_message = [&ws](Bytes m) -> asio::awaitable<Status> {
    co_await send_binary(ws, m.span());
    co_return Ok{};
  };
  ch.recv_message = [&ws]() -> asio::awaitable<Result<Bytes>> {
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_binary()) co_return Bytes::copy(beast::buffers_to_string(buffer.data()));
    }
  };
  return ch;
}

// Runs `test` on a single-threaded context until it finishes; fails the test
// if it has not finished within the bound.
inline void run_test(asio::io_context& io, std::function<asio::awaitable<void>()> test,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await test();
        done = true;
        io.stop();
      },
      asio::detached);
  asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  EXPECT_TRUE(done) << "timed out";
}

// Collects log records (and, through the same callback, printed lines) for
// the life of the object.
class CapturedLines {
 public:
  explicit CapturedLines(std::string_view filter = "info") {
    std::lock_guard lock(mutex());
    lines().clear();
    log::set_filter(log::parse_filter(filter));
    log::set_sink_for_tests(&CapturedLines::add);
  }
  ~CapturedLines() { log::set_sink_for_tests(nullptr); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  static void add(std::string_view line) {
    std::lock_guard lock(mutex());
    lines().emplace_back(line);
  }
  // Index of the first line at or after `from` containing `text`, or npos.
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    std::lock_guard lock(mutex());
    for (std::size_t i = from; i < lines().size(); ++i)
      if (lines()[i].find(text) != std::string::npos) return i;
    return std::string::npos;
  }
  bool has(std::string_view text) const { return find(text) != std::string::npos; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace kiv::test
