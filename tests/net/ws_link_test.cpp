// WebSocket connections of the frame layer on loopback TCP: what a message
// too large to be written at once looks like on the wire.

#include "net/ws_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <memory>

#include "base/bytes.hpp"
#include "support/pattern.hpp"
#include "support/test_servers.hpp"

namespace kiv {
namespace {

using namespace kiv::test;
using ws_frame::Opcode;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A message far larger than what may wait to be sent goes out as one frame,
// in parts, while the peer is slow to read. A pong and our close asked for
// while it is under way must not land inside its frame: they follow it.
// Both sides: a client masks every part with the frame's one key.
TEST(WsLink, ControlFramesWaitForTheEndOfAFrameWrittenInParts) {
  for (const auto role : {WsLink::Role::server, WsLink::Role::client}) {
    SCOPED_TRACE(role == WsLink::Role::server ? "server" : "client");
    IoRunner runner;
    struct Outcome {
      bool written = false;
      bool mid_frame_seen = false;
      std::vector<std::string> events;
    };
    const Outcome out = runner.run([](WsLink::Role r) -> asio::awaitable<Outcome> {
      auto [ours, theirs] = co_await loopback_sockets();
      // Small socket buffers, so that the kernel is full within the first
      // part however large this machine lets buffers grow.
      ours.set_option(asio::socket_base::send_buffer_size(64 * 1024));
      theirs.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
      auto ex = co_await asio::this_coro::executor;
      WsLink link(r, CoalescingStream(boost::beast::tcp_stream(std::move(ours))), 64 * 1024 * 1024);
      const std::string message = pattern(32 * 1024 * 1024, 3);
      Outcome o;
      bool done = false;
      // The wait for the end may still be pending when this returns and the
      // link is gone: it then touches nothing.
      auto link_alive = std::make_shared<bool>(true);
      asio::co_spawn(ex, link.write_message(as_bytes(message), true), [&, link_alive](std::exception_ptr, Status s) {
        o.written = s.has_value();
        done = true;
        // Once all of it is sent, the end: the peer reads up to there.
        link.transport().async_wait_sent([&link, link_alive](boost::system::error_code) {
          if (*link_alive) link.close_transport();
        });
      });
      // The peer reads nothing yet: the write soon waits with its frame half out.
      for (int i = 0; i < 100000 && !done && link.backlog() == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
      o.mid_frame_seen = !done && link.backlog() > 0;
      link.send_control(Opcode::pong, as_bytes("p"));
      link.send_close({1000, "bye"});

      WsInbound peer(r == WsLink::Role::client, 64 * 1024 * 1024);
      while (o.events.size() < 3) {
        WsInbound::Event e = peer.next();
        if (e.kind == WsInbound::Event::none) {
          auto space = peer.read_space();
          auto [ec, n] = co_await theirs.async_read_some(asio::buffer(space.data(), space.size()), tuple);
          if (ec) break;
          peer.commit(n);
          continue;
        }
        const std::string payload(e.payload.begin(), e.payload.end());
        if (e.kind == WsInbound::Event::message)
          o.events.push_back(payload == message ? "the message" : "a damaged message");
        else if (e.kind == WsInbound::Event::pong)
          o.events.push_back("pong " + payload);
        else if (e.kind == WsInbound::Event::close)
          o.events.push_back(fmt::format("close {} {}", e.peer_close.code, e.peer_close.reason));
        else
          o.events.push_back(fmt::format("event {} ({})", static_cast<int>(e.kind), e.problem));
      }
      // The write's own end comes on this strand soon after its last bytes.
      for (int i = 0; i < 100000 && !done; ++i) co_await asio::post(ex, asio::use_awaitable);
      *link_alive = false;
      co_return o;
    }(role));
    EXPECT_TRUE(out.mid_frame_seen) << "the message went out before anything could interrupt it";
    EXPECT_TRUE(out.written);
    EXPECT_EQ(out.events, (std::vector<std::string>{"the message", "pong p", "close 1000 bye"}));
  }
}

}  // namespace
}  // namespace kiv
