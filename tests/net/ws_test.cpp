// Relay WebSockets against loopback Beast servers, plain and TLS, and the
// message layer on top.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "net/coalescing_stream.hpp"
#include "net/msg.hpp"
#include "net/tls.hpp"
#include "net/ws.hpp"
#include "support/pattern.hpp"
#include "support/test_servers.hpp"
#include "support/test_url.hpp"

namespace kiv {
namespace {

using namespace kiv::test;
using namespace boost::asio::experimental::awaitable_operators;

Url local(std::uint16_t port, std::string_view path = "/v1/ch/R?role=host") {
  return test_url(fmt::format("ws://127.0.0.1:{}{}", port, path));
}

// Renders an event as one line without its newline. A message is reduced to its kind and byte
// count, so 70000 bytes of text give "text 70000" and the content goes unchecked.
std::string describe(const ws::WsEvent& event) {
  if (auto* m = std::get_if<ws::WsMessage>(&event))
    return fmt::format("{} {}", m->binary ? "binary" : "text", m->payload.size());
  if (auto* c = std::get_if<ws::WsClosed>(&event)) return "closed " + ws::close_text(c->reason);
  if (std::holds_alternative<ws::WsEnded>(event)) return "ended";
  return "failed " + std::get<ws::WsFailed>(event).description;
}

// Opens, then reads events until the connection ends; one line per event.
asio::awaitable<std::string> read_all(Url target) {
  auto socket = co_await ws::open_websocket(target, std::nullopt);
  if (!socket) co_return "open error: " + socket.error().chain();
  std::string out;
  // The event that ends the loop is written out before the test on it, so the last line says how
  // the connection ended. For a peer that sends 0 and 70000 bytes and then closes normally, the
  // result has three lines.
  for (;;) {
    auto event = co_await socket->read();
    out += describe(event) + "\n";
    if (!std::holds_alternative<ws::WsMessage>(event)) co_return out;
  }
}

ScriptedServer::Script send_then_close(std::vector<std::size_t> sizes, std::optional<ws::CloseReason> reason) {
  return websocket_script([sizes, reason](PlainServerWs& ws) -> asio::awaitable<void> {
    for (std::size_t n : sizes) {
      std::string payload(n, 'x');
      // The payload must live until the write completes, as asio::buffer only points at it. With
      // as_tuple an error is a returned value, not an exception, so a client that gives up on a
      // message too large does not end the script by a throw.
      co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    }
    // Beast sends close_code::none as a close frame with an empty payload. The client reports it
    // as a close without a reason, which close_text words as "no close frame".
    ws::CloseReason frame_reason(websocket::close_code::none);
    if (reason) frame_reason = *reason;
    co_await ws.async_close(frame_reason, asio::as_tuple(asio::use_awaitable));
  });
}

TEST(RelayWebSocket, MessageLimitAndCloseReasons) {
  IoRunner runner;
  struct Case {
    std::vector<std::size_t> sizes;
    std::optional<ws::CloseReason> reason;
    std::string expected;
  };
  // The limit is inclusive: with the default limits 70000 bytes arrive and 70001 fail the
  // connection. In the first case the empty message still counts as an event, as "text 0".
  const Case cases[] = {
      {{0, 70000}, ws::CloseReason(websocket::close_code::normal), "text 0\ntext 70000\nclosed code 1000\n"},
      {{70001}, ws::CloseReason(websocket::close_code::normal), "failed "},
      {{}, std::nullopt, "closed no close frame\n"},
      {{}, ws::CloseReason(websocket::close_code::internal_error, "boom"), "closed code 1011 (boom)\n"},
      {{}, ws::CloseReason(static_cast<websocket::close_code>(4001), "newer"), "closed code 4001 (newer)\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(runner.io(), send_then_close(c.sizes, c.reason));
    std::string got = runner.run(read_all(local(server.port())));
    // The wording of the failure is left open, but a description must follow the prefix, so a bare
    // "failed " with its newline does not pass.
    if (c.expected == "failed ") {
      EXPECT_TRUE(got.starts_with("failed ") && got != "failed \n") << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Messages filled where they go arrive as written, masked like any other:
// in place when they fit, and through a buffer of their own when they do
// not (one larger than what may wait to be sent).
TEST(RelayWebSocket, FilledMessagesArriveAsWritten) {
  IoRunner runner;
  // The server answers each message with its size and whether it holds the
  // pattern filled in, then closes after the last.
  const std::vector<std::size_t> sizes = {0, 300, kCoalesceLimit + 1, 5};
  ScriptedServer server(runner.io(), websocket_script([sizes](PlainServerWs& ws) -> asio::awaitable<void> {
    // Just above the largest message, kCoalesceLimit + 1 bytes, so that the server refuses none of
    // them for its size.
    ws.read_message_max(kCoalesceLimit + 10);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string got = beast::buffers_to_string(buffer.data());
      // The index i is the second argument of pattern on both sides, so the server rebuilds the
      // bytes that the client's fill wrote for the same round and compares the whole message.
      const std::string answer =
          fmt::format("{} {} {}", got.size(), ws.got_binary() ? "binary" : "text", got == pattern(sizes[i], i) ? "intact" : "damaged");
      co_await ws.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }));
  // The lambda is a coroutine with reference captures, so the closure must outlive it. It does:
  // the temporary lasts until the full expression ends, after run has returned the result.
  const std::string got = runner.run([&]() -> asio::awaitable<std::string> {
    auto socket = co_await ws::open_websocket(local(server.port()), std::nullopt);
    if (!socket) co_return "open error: " + socket.error().chain();
    std::string out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      int runs = 0;
      // The span's length decides how many bytes are written, so a place of the wrong size shows
      // up in the server's answer. The counter checks that fill runs once, for the empty message
      // too.
      auto fill = [&](std::span<std::uint8_t> place) {
        ++runs;
        const std::string bytes = pattern(place.size(), i);
        std::memcpy(place.data(), bytes.data(), bytes.size());
      };
      auto written = co_await socket->write_filled(sizes[i], fill);
      if (!written) co_return out + "write error: " + written.error().chain();
      // Reading the answer before the next write keeps in step with the server, which answers each
      // message before it reads another.
      auto answer = co_await socket->read();
      auto* m = std::get_if<ws::WsMessage>(&answer);
      out += fmt::format("{}, filled {}x\n", m ? m->payload.str() : describe(answer), runs);
    }
    co_return out;
  }());
  EXPECT_EQ(got, fmt::format("0 binary intact, filled 1x\n300 binary intact, filled 1x\n{} binary intact, filled 1x\n"
                             "5 binary intact, filled 1x\n",
                             kCoalesceLimit + 1));
}

TEST(RelayWebSocket, HandshakeRequestAndRefusals) {
  IoRunner runner;
  auto log = std::make_shared<WsServerLog>();
  ScriptedServer server(runner.io(), send_then_close({}, ws::CloseReason(websocket::close_code::normal)));
  ScriptedServer logged(runner.io(), websocket_script([](PlainServerWs&) -> asio::awaitable<void> { co_return; }, log));
  // The result is ignored: this script returns as soon as the upgrade is done, and the run serves
  // only to fill the log with the request head.
  runner.run(read_all(local(logged.port())));
  const std::string head = log->get();
  EXPECT_TRUE(head.starts_with("GET /v1/ch/R?role=host HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find(fmt::format("Host: 127.0.0.1:{}\r\n", logged.port())), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos) << head;
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;

  // A 2xx status is a refusal too, since only 101 upgrades. The text after the number comes from
  // the status code, not from the server: 299 has no known name, so its "Odd" gives way to a fixed
  // text for unknown codes.
  for (auto [answer, expected] : {
           std::pair<std::string, std::string>{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                                               "open error: relay refused connection: HTTP 403 Forbidden"},
           {"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n",
            "open error: relay refused connection: HTTP 299 <unknown status code>"},
       }) {
    ScriptedServer refusing(runner.io(), [answer](tcp::socket& socket) -> asio::awaitable<void> {
      // The request is taken off the socket first, because closing a TCP socket with unread input
      // can send a reset that costs the client the answer.
      co_await read_head(socket);
      co_await write_all(socket, answer);
    });
    EXPECT_EQ(runner.run(read_all(local(refusing.port()))), expected);
  }
}

TEST(RelayWebSocket, ConnectionDroppedWithoutClose) {
  IoRunner runner;
  ScriptedServer server(runner.io(), websocket_script([](PlainServerWs& ws) -> asio::awaitable<void> {
    // Shuts TCP down below the WebSocket, so no close frame is sent. Whether the client sees a
    // plain end or an error is left open, but a reported close fails the test.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
    co_return;
  }));
  std::string got = runner.run(read_all(local(server.port())));
  EXPECT_TRUE(got == "ended\n" || got.starts_with("failed ")) << got;
}

TEST(RelayWebSocket, TlsWithTestCa) {
  trust_test_ca();
  IoRunner runner;
  auto echo = [](TlsServerWs& ws) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Beast sends text unless told otherwise, and the message layer skips text messages, so a text
    // echo would not come out of recv_message.
    ws.binary(true);
    co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  };
  ScriptedServer good(runner.io(), tls_websocket_script(tls_server_context("localhost"), echo));
  ScriptedServer wrong(runner.io(), tls_websocket_script(tls_server_context("wrong-name"), echo));

  // The second recv_message has no message left to find: the server closes after its one echo, and
  // the close comes back as an error with its code. The lambda captures nothing, so its coroutine
  // depends on its parameter alone.
  auto round_trip = [](Url url) -> asio::awaitable<std::string> {
    auto socket = co_await ws::open_websocket(url, std::nullopt);
    if (!socket) co_return "error: " + socket.error().chain();
    auto sent = co_await send_message(*socket, Bytes::copy(std::string_view("hello")));
    if (!sent) co_return "send error: " + sent.error().chain();
    auto got = co_await recv_message(*socket);
    if (!got) co_return "recv error: " + got.error().chain();
    auto end = co_await recv_message(*socket);
    co_return got->str() + " / " + (end ? "message" : end.error().chain());
  };
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(runner.run(round_trip(test_url(fmt::format("wss://{}:{}/v1/pair/1", host, good.port())))),
              "hello / connection closed: code 1000");
  }
  // Opening must fail on the certificate itself, before a message is sent. The "error: " prefix
  // comes from the open, as later failures start with "send error: " or "recv error: ".
  std::string refused = runner.run(round_trip(test_url(fmt::format("wss://localhost:{}/x", wrong.port()))));
  EXPECT_TRUE(refused.starts_with("error: ") && refused.find("certificate verify failed") != std::string::npos)
      << refused;
}

TEST(MessageLayer, SkipsNoticesAndReportsTheEnd) {
  IoRunner runner;
  struct Case {
    std::optional<ws::CloseReason> reason;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "connection closed: no close frame"},
      {ws::CloseReason(websocket::close_code::normal, "bye"), "connection closed: code 1000 (bye)"},
      {ws::CloseReason(std::uint16_t{4001}), "connection closed: code 4001"},
  };
  for (const auto& c : cases) {
    // The order matters: text, ping and pong come before the binary messages, so the first
    // recv_message has to pass over all three. The empty binary message is a message and not a
    // notice, hence the leading "[]" in the result.
    ScriptedServer server(runner.io(), websocket_script([reason = c.reason](PlainServerWs& ws) -> asio::awaitable<void> {
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string("ready")), asio::as_tuple(asio::use_awaitable));
      co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      co_await ws.async_pong({}, asio::as_tuple(asio::use_awaitable));
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string()), asio::as_tuple(asio::use_awaitable));
      co_await ws.async_write(asio::buffer(std::string("one")), asio::as_tuple(asio::use_awaitable));
      co_await ws.async_write(asio::buffer(std::string("two")), asio::as_tuple(asio::use_awaitable));
      ws::CloseReason frame_reason(websocket::close_code::none);
      if (reason) frame_reason = *reason;
      co_await ws.async_close(frame_reason, asio::as_tuple(asio::use_awaitable));
    }));
    auto task = [](std::uint16_t port) -> asio::awaitable<std::string> {
      auto socket = co_await ws::open_websocket(local(port), std::nullopt);
      if (!socket) co_return "open error: " + socket.error().chain();
      auto channel = message_channel(*socket);
      std::string out;
      for (;;) {
        auto message = co_await channel.recv_message();
        // Only an error gets out of this loop, so its text directly follows the messages, as in
        // "[][one][two]connection closed: code 4001".
        if (!message) co_return out + message.error().chain();
        out += "[" + message->str() + "]";
      }
    };
    EXPECT_EQ(runner.run(task(server.port())), "[][one][two]" + c.expected);
  }
}

TEST(RelayError, TurnsEndsIntoErrors) {
  struct Case {
    ws::WsEvent event;
    std::string expected;
  };
  const Case cases[] = {
      {ws::WsEnded{}, "relay connection lost"},
      {ws::WsFailed{"message too big"}, "relay connection error: message too big"},
      {ws::WsClosed{std::nullopt}, "relay closed connection: no close frame"},
      {ws::WsClosed{ws::CloseReason(std::uint16_t{1000})}, "relay closed connection: code 1000"},
      {ws::WsClosed{ws::CloseReason(static_cast<websocket::close_code>(1011), "oops")}, "relay closed connection: code 1011 (oops)"},
      {ws::WsClosed{ws::CloseReason(std::uint16_t{4002})}, "relay closed connection: code 4002"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::relay_error(c.event).chain(), c.expected);
  // 4001 gives the error the kind replaced with or without a reason text, so a caller can tell by
  // kind rather than by wording. 4002 in the cases above keeps the ordinary wording.
  for (auto reason : {ws::CloseReason(std::uint16_t{4001}), ws::CloseReason(static_cast<websocket::close_code>(4001), "newest wins")})
    EXPECT_TRUE(ws::relay_error(ws::WsClosed{reason}).has(ErrorKind::replaced));
}

TEST(RelayWebSocket, ConcurrentReadAndWriteAndCancellation) {
  IoRunner runner;
  // Echoes every message; never closes on its own.
  ScriptedServer server(runner.io(), websocket_script([](PlainServerWs& ws) -> asio::awaitable<void> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ws.binary(true);
      auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }));
  auto task = [](std::uint16_t port) -> asio::awaitable<std::string> {
    auto socket = co_await ws::open_websocket(local(port), std::nullopt);
    if (!socket) co_return "open error: " + socket.error().chain();
    auto before = socket->last_received();
    // A reader and a writer at once, from different coroutines on different strands.
    auto ex = co_await asio::this_coro::executor;
    constexpr int count = 200;
    auto reader = [&]() -> asio::awaitable<int> {
      int got = 0;
      // Pongs must not surface as events: the first event that is not a message ends the loop and
      // leaves the count below 200.
      while (got < count) {
        auto event = co_await socket->read();
        if (!std::holds_alternative<ws::WsMessage>(event)) break;
        ++got;
      }
      co_return got;
    };
    auto writer = [&]() -> asio::awaitable<bool> {
      std::string payload(1000, 'p');
      for (int i = 0; i < count; ++i) {
        if (!co_await socket->write(as_bytes(payload))) co_return false;
        if (i % 50 == 0 && !co_await socket->ping()) co_return false;
      }
      co_return true;
    };
    auto read_done = asio::co_spawn(asio::make_strand(ex), reader(), asio::use_awaitable);
    bool wrote = co_await asio::co_spawn(asio::make_strand(ex), writer(), asio::use_awaitable);
    int read = co_await std::move(read_done);
    if (!wrote || read != count) co_return fmt::format("wrote {} read {}", wrote, read);
    if (!(socket->last_received() > before)) co_return "last_received did not move";

    // A read raced against a short timer loses and leaves nothing running.
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    // All 200 echoes have been read by now and the server sends nothing unasked, so the timer is
    // what finishes. The || operator then cancels the read and waits for it to end before giving
    // its result.
    auto raced = co_await (socket->read() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The operator flattens the WsEvent variant: the timer is the last alternative.
    if (!std::holds_alternative<std::tuple<boost::system::error_code>>(raced)) co_return "read won against an idle connection";
    socket->drop();
    co_return "ok";
  };
  EXPECT_EQ(runner.run(task(server.port())), "ok");
}

TEST(LocalWebSocket, LargeLimitAndRefusal) {
  IoRunner runner;
  ScriptedServer server(runner.io(), websocket_script([](PlainServerWs& ws) -> asio::awaitable<void> {
    // 1 << 20 is 1048576 bytes: above the 70000 that the second run allows and below the 64 MiB of
    // the first, so max_message alone decides between the two results.
    std::string big(1 << 20, 'b');
    co_await ws.async_write(asio::buffer(big), asio::as_tuple(asio::use_awaitable));
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }));
  auto task = [](std::uint16_t port, std::size_t limit) -> asio::awaitable<std::string> {
    ws::WebSocketLimits limits;
    limits.max_message = limit;
    auto socket = co_await ws::open_local_websocket(port, "/devtools/browser/x", limits);
    if (!socket) co_return "open error: " + socket.error().chain();
    co_return describe(co_await socket->read());
  };
  EXPECT_EQ(runner.run(task(server.port(), 64 * 1024 * 1024)), "text 1048576");
  EXPECT_TRUE(runner.run(task(server.port(), 70000)).starts_with("failed "));

  ScriptedServer refusing(runner.io(), [](tcp::socket& socket) -> asio::awaitable<void> {
    co_await read_head(socket);
    co_await write_all(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  // The message says "endpoint" where open_websocket says "relay", so the two kinds of refusal can
  // be told apart.
  EXPECT_EQ(runner.run(task(refusing.port(), 1000)), "open error: endpoint refused connection: HTTP 404 Not Found");
}

}  // namespace
}  // namespace kiv
