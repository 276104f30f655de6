// Relay connections against peers that misbehave in time: silent at each
// step of setting up, never answering a close, or resetting right after
// their close frame.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "net/http.hpp"
#include "net/ws.hpp"
#include "support/test_servers.hpp"
#include "support/test_url.hpp"

namespace kiv {
namespace {

using namespace kiv::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ws::WsTimings kShort{300ms, 300ms};

// Accepts and reads whatever comes, never answering.
ScriptedServer::Script silent() {
  return [](tcp::socket& socket) -> asio::awaitable<void> { (void)co_await read_to_end(socket); };
}

std::string open_error(IoRunner& runner, const std::string& url, std::optional<Url> proxy = {}) {
  auto opened = runner.run([](std::string u, std::optional<Url> p) -> asio::awaitable<std::string> {
    auto socket = co_await ws::open_websocket(test_url(u), p, kShort);
    co_return socket ? std::string("open") : socket.error().chain();
  }(url, std::move(proxy)));
  return opened;
}

TEST(ConnectionSetup, EachSilentStepEndsAtTheDeadlineNamingIt) {
  trust_test_ca();
  IoRunner runner;
  ScriptedServer quiet(runner.io(), silent());
  const std::string at = fmt::format("127.0.0.1:{}", quiet.port());

  // A listener whose accept queue is full: the SYN goes unanswered.
  tcp::acceptor full(runner.io());
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  tcp::socket filler(runner.io());
  filler.connect(full.local_endpoint());
  const std::string full_at = fmt::format("127.0.0.1:{}", full.local_endpoint().port());

  struct Case {
    std::string url;
    std::optional<Url> proxy;
    std::string expect;
  } cases[] = {
      {"ws://" + at + "/v1/ch/x", {}, "connect to " + at + " timed out after 300ms (WebSocket upgrade)"},
      {"wss://" + at + "/v1/ch/x", {}, "connect to " + at + " timed out after 300ms (TLS handshake)"},
      {"wss://relay.test:443/v1/ch/x", test_url("http://" + at),
       "connect to relay.test:443 timed out after 300ms (proxy CONNECT)"},
      {"ws://" + full_at + "/v1/ch/x", {}, "connect to " + full_at + " timed out after 300ms (TCP connect)"},
  };
  for (auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(open_error(runner, c.url, c.proxy), c.expect);
    EXPECT_GE(Clock::now() - start, 300ms) << c.url;
  }

  // The one-shot HTTP exchange has the same bound over its whole length.
  std::string posted = runner.run([](std::string u) -> asio::awaitable<std::string> {
    auto response = co_await http_post(test_url(u), std::nullopt, 300ms);
    co_return response ? std::string("answered") : response.error().chain();
  }("http://" + at + "/v1/nameplates"));
  EXPECT_EQ(posted, "request to " + at + " timed out after 300ms (HTTP exchange)");
}

TEST(ConnectionClose, UnansweredCloseEndsAfterTheCloseLimit) {
  IoRunner runner;
  // Completes the upgrade, then never reads again: our close frame goes unanswered.
  ScriptedServer mute(runner.io(), websocket_script([](PlainServerWs& ws) -> asio::awaitable<void> {
    (void)co_await read_to_end(beast::get_lowest_layer(ws).socket());
  }));
  for (bool local : {false, true}) {
    auto took = runner.run([](std::uint16_t port, bool to_browser) -> asio::awaitable<Clock::duration> {
      // No co_await inside ?: here: GCC 12 mishandles its temporaries.
      Result<ws::WebSocket> socket = make_error("not opened");
      if (to_browser) {
        socket = co_await ws::open_local_websocket(port, "/devtools/browser/x", {}, kShort);
      } else {
        Url target = test_url(fmt::format("ws://127.0.0.1:{}/v1/ch/x", port));
        socket = co_await ws::open_websocket(target, std::nullopt, kShort);
      }
      EXPECT_TRUE(socket.has_value());
      if (!socket) co_return Clock::duration{};
      const auto start = Clock::now();
      (void)co_await socket->close();
      co_return Clock::now() - start;
    }(mute.port(), local));
    EXPECT_GE(took, 300ms) << local;
  }
}

// A close frame written straight to the socket, then a reset (no FIN, no
// wait for our answer), as some relays and load balancers do.
ScriptedServer::Script close_then_reset(std::uint16_t code) {
  return websocket_script([code](PlainServerWs& ws) -> asio::awaitable<void> {
    const std::uint8_t frame[] = {0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    auto& socket = beast::get_lowest_layer(ws).socket();
    co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  });
}

TEST(ConnectionClose, CloseFrameDecidesEvenWhenAResetFollows) {
  IoRunner runner;
  ScriptedServer takeover(runner.io(), close_then_reset(4001));
  auto outcome = runner.run([](std::uint16_t port) -> asio::awaitable<std::string> {
    auto socket = co_await ws::open_websocket(test_url(fmt::format("ws://127.0.0.1:{}/v1/ch/x", port)),
                                              std::nullopt);
    if (!socket) co_return socket.error().chain();
    auto event = co_await socket->read();
    auto* closed = std::get_if<ws::WsClosed>(&event);
    if (!closed) co_return ws::relay_error(event).chain();
    // A write after the close fails, yet the close is what the connection remembers.
    (void)co_await socket->write(as_bytes("late"));
    auto remembered = socket->received_close();
    co_return ws::close_text(closed->reason) + " / " + (remembered ? ws::close_text(remembered->reason) : "none") +
              " / " + ws::relay_error(event).message;
  }(takeover.port()));
  EXPECT_EQ(outcome, "code 4001 / code 4001 / another connection for this pairing took over (newest wins)");
}

}  // namespace
}  // namespace kiv
