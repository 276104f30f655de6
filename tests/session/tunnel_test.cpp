#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/message_channel.hpp"
#include "session/tunnel.hpp"
#include "net/url.hpp"
#include "net/ws_frame.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using kiv::test::close_with;
using kiv::test::read_until_end;
using kiv::test::run_test;
using kiv::test::send_binary;
using kiv::test::send_text;
using RelaySocket = kiv::test::ServerSocket;

// Short timings so the timers can be watched at work.
const TunnelTimings kFast{200ms, 1000ms, 300ms};

// A loopback stand-in for the relay (and, through it, the client).
struct FakeRelay : kiv::test::WsTestServer {
  using WsTestServer::WsTestServer;
  // Hides the base class's start and drops its int argument. The lambda holds its own copy of the
  // script because a coroutine lambda reads its captures through the closure, which therefore has
  // to outlive the running coroutine.
  void start(std::function<asio::awaitable<void>(RelaySocket&)> script) {
    WsTestServer::start([script](int, RelaySocket& ws) { return script(ws); });
  }
  // The host's end of the connection.
  asio::awaitable<ws::WebSocket> connect() {
    auto url = endpoint_url(base_url(), "/v1/ch/test?role=host", true);
    EXPECT_TRUE(url.has_value());
    auto socket = co_await ws::open_websocket(*url, std::nullopt);
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().chain());
    co_return std::move(*socket);
  }
};

asio::awaitable<void> send_binary(RelaySocket& ws, const Bytes& data) { co_await kiv::test::send_binary(ws, data.span()); }
// Beast handles control frames only while a read is in progress, so this loop is also what answers
// pings. A script that leaves it out looks silent to the host even though the connection is open.
asio::awaitable<void> read_forever(RelaySocket& ws) { (void)co_await read_until_end(ws); }

// Frames as the relay sends them (unmasked), `count` times over.
GrowableBytes frames(ws_frame::Opcode op, std::string_view payload, int count = 1) {
  GrowableBytes out;
  for (int i = 0; i < count; ++i) ws_frame::append_frame(out, op, true, as_bytes(payload));
  return out;
}

// Written straight to the relay's TCP connection, frames and all.
asio::awaitable<boost::system::error_code> write_raw(RelaySocket& ws, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// A fresh pair for each end. Each side of a handshake is given its own private key and the other's
// public key.
struct Keys {
  KeyPair host = *generate_keypair();
  KeyPair client = *generate_keypair();
};

}  // namespace

// The first case sends three near misses before the real signal: a trailing space, a capital
// letter, and the right bytes as a binary message. The wait has to pass over all of them and then
// stop reading right after the true "ready".
TEST(TunnelTest, WaitForPeerOutcomes) {
  // Case: what the relay sends while the host waits, and the expected outcome.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(RelaySocket&)> relay;
    const char* expect_error;  // nullptr: success
    // Only whether the error is `replaced` gets compared. Close code 4001 must give that kind, and
    // the normal close and the dropped connection must not.
    ErrorKind expect_kind = ErrorKind::plain;
  } cases[] = {
      {"only exact ready counts",
       [](RelaySocket& ws) -> asio::awaitable<void> {
         co_await send_text(ws, "ready ");
         co_await send_text(ws, "Ready");
         co_await send_binary(ws, Bytes::copy("ready"));
         co_await send_text(ws, "ready");
         // Sent directly behind "ready" to show that the wait does not swallow the message that
         // follows, which in real use would belong to the handshake.
         co_await send_binary(ws, Bytes::copy("after"));
         co_await read_forever(ws);
       },
       nullptr},
      {"takeover", [](RelaySocket& ws) -> asio::awaitable<void> { co_await close_with(ws, 4001); },
       "another connection", ErrorKind::replaced},
      {"normal close", [](RelaySocket& ws) -> asio::awaitable<void> {
         co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
       }, "relay closed connection: code 1000"},
      {"dropped", [](RelaySocket& ws) -> asio::awaitable<void> {
         // Closes the TCP socket with no WebSocket close frame, so there is no close code to
         // report and only the general connection error can match.
         beast::get_lowest_layer(ws).close();
         co_return;
       }, "relay connection"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    FakeRelay relay(io);
    relay.start(c.relay);
    run_test(io, [&]() -> asio::awaitable<void> {
      auto socket = co_await relay.connect();
      Status s = co_await wait_for_peer(socket, kFast);
      // The checks in these coroutines are EXPECT_ followed by co_return, because the ASSERT_
      // macros expand to a plain return, which a coroutine may not contain.
      if (!c.expect_error) {
        EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().chain();
        // What followed "ready" is still there for the handshake.
        auto next = co_await socket.read();
        auto* m = std::get_if<ws::WsMessage>(&next);
        EXPECT_TRUE(m && m->binary && m->payload.str() == "after") << c.name;
        co_return;
      }
      EXPECT_FALSE(s.has_value()) << c.name;
      if (s) co_return;
      EXPECT_NE(s.error().chain().find(c.expect_error), std::string::npos) << c.name << ": " << s.error().chain();
      EXPECT_EQ(s.error().has(ErrorKind::replaced), c.expect_kind == ErrorKind::replaced) << c.name;
    });
  }
}

TEST(TunnelTest, WaitForPeerIdleAndKeepalive) {
  // A silent relay (not even answering pings) is given up after the idle
  // limit; one that answers pings keeps the wait alive past it.
  for (bool answers_pings : {false, true}) {
    asio::io_context io;
    FakeRelay relay(io);
    kiv::test::Signal host_done(io);
    relay.start([&](RelaySocket& ws) -> asio::awaitable<void> {
      if (answers_pings) {
        // Reading runs beside the script, since the script itself is about to wait for the ping
        // count, and pings go unanswered without a read.
        asio::co_spawn(co_await asio::this_coro::executor, read_forever(ws), asio::detached);
        // Ten keepalive periods: twice the idle limit with nothing but pongs.
        co_await relay.wait_for_pings(10);
        co_await send_text(ws, "ready");
      }
      // Keeps the silent connection open, so that the host's wait ends by its idle limit and not
      // by a close. The host sets the signal as soon as its wait is over, before the checks.
      co_await host_done.wait();
    });
    run_test(io, [&]() -> asio::awaitable<void> {
      auto socket = co_await relay.connect();
      auto start = Clock::now();
      Status s = co_await wait_for_peer(socket, kFast);
      auto elapsed = Clock::now() - start;
      host_done.set();
      if (answers_pings) {
        EXPECT_TRUE(s.has_value()) << s.error().chain();
        // Pings go out every 200 ms, so ten of them take about 2000 ms, twice the 1000 ms idle
        // limit. Reaching that shows that pongs alone count as activity.
        EXPECT_GE(elapsed, 2 * kFast.idle_limit);
        EXPECT_GE(relay.pings, 10);
      } else {
        EXPECT_FALSE(s.has_value());
        if (!s) {
          EXPECT_EQ(s.error().chain(), "relay connection idle for 1s");
        }
        EXPECT_GE(elapsed, 1000ms);
        EXPECT_LT(elapsed, 4000ms);
      }
    });
  }
}

// A relay that pings in a flood and reads nothing meanwhile gets a pong for
// the latest ping of each run only, not one per ping, so what waits to be
// sent does not grow with the flood; the last ping is answered all the same.
TEST(TunnelTest, PingFloodGetsAPongForItsLatestPingOnly) {
  constexpr int kPings = 100000;
  asio::io_context io;
  FakeRelay relay(io);
  int pongs = 0;
  std::string last_pong;
  bool read_after_flood = false;
  kiv::test::Signal relay_read(io), host_done(io);
  relay.start([&](RelaySocket& ws) -> asio::awaitable<void> {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      ++pongs;
      last_pong = std::string(payload);
    });
    GrowableBytes flood = frames(ws_frame::Opcode::ping, "", kPings);
    flood.append(frames(ws_frame::Opcode::ping, "last").contents());
    flood.append(frames(ws_frame::Opcode::text, "ready").contents());
    EXPECT_FALSE(co_await write_raw(ws, flood.contents()));
    // The host's message comes after every answer it gave.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    read_after_flood = !ec && beast::buffers_to_string(buffer.data()) == "after the flood";
    relay_read.set();
    co_await host_done.wait();
  });
  run_test(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await relay.connect();
    Status s = co_await wait_for_peer(socket, kFast);
    EXPECT_TRUE(s.has_value()) << s.error().chain();
    EXPECT_TRUE(co_await socket.write(as_bytes("after the flood")));
    co_await relay_read.wait();
    host_done.set();
  });
  EXPECT_TRUE(read_after_flood);
  EXPECT_LT(pongs, kPings / 100);
  EXPECT_EQ(last_pong, "last");
}

// The idle limit counts whole items: a relay that trickles the bytes of a
// frame it never finishes is as silent as one that sends nothing.
TEST(TunnelTest, TrickleOfAnUnfinishedFrameDoesNotKeepTheWaitAlive) {
  asio::io_context io;
  FakeRelay relay(io);
  bool trickle_over = false;
  kiv::test::Signal host_done(io);
  relay.start([&](RelaySocket& ws) -> asio::awaitable<void> {
    // A binary frame of 1000 bytes: its header, then its payload a byte at a
    // time, four bytes per idle limit for four idle limits.
    const std::uint8_t header[] = {0x82, 126, 0x03, 0xe8};
    EXPECT_FALSE(co_await write_raw(ws, header));
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (int i = 0; i < 16 && !host_done.done; ++i) {
      pace.expires_after(kFast.idle_limit / 4);
      co_await pace.async_wait(asio::use_awaitable);
      const std::uint8_t byte[] = {'x'};
      if (co_await write_raw(ws, byte)) break;
    }
    trickle_over = true;
    co_await host_done.wait();
  });
  run_test(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await relay.connect();
    Status s = co_await wait_for_peer(socket, kFast);
    EXPECT_FALSE(trickle_over) << "the wait lasted as long as the trickle";
    EXPECT_FALSE(s.has_value());
    if (!s) {
      EXPECT_EQ(s.error().chain(), "relay connection idle for 1s");
    }
    host_done.set();
  });
}

// The host is the responder (false), so it waits for a first handshake message that never comes.
// The relay keeps reading and answering pings, and the 300 ms handshake limit runs out well before
// the 1000 ms idle limit, so the error has to be the handshake's own.
TEST(TunnelTest, HandshakeTimesOut) {
  asio::io_context io;
  FakeRelay relay(io);
  Keys keys;
  relay.start([](RelaySocket& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "ready");
    co_await read_forever(ws);
  });
  run_test(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await relay.connect();
    EXPECT_TRUE((co_await wait_for_peer(socket, kFast)).has_value());
    auto start = Clock::now();
    auto r = co_await timed_handshake(socket, keys.host.private_key, keys.client.public_key, false, kFast);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().chain(), "handshake timed out");
    }
    EXPECT_GE(Clock::now() - start, 300ms);
  });
}

namespace {

// The relay plays the client: "ready", the initiator's handshake, then `then`
// with the client's transport halves.
using PeerScript = std::function<asio::awaitable<void>(RelaySocket&, noise::NoiseSession&)>;

// Holds both ends of two queues. The test acts as the dispatcher with `outbound` and `inbound`,
// while tunnel() moves `outbound_rx` and `inbound_tx` into run_tunnel, so a rig can run its tunnel
// only once. `io` is the first member and so is destroyed last, after the relay and the queues
// that use it.
struct TunnelRig {
  asio::io_context io;
  FakeRelay relay{io};
  Keys keys;
  QueueSender<Bytes> outbound;
  QueueReceiver<Frame> inbound;
  QueueReceiver<Bytes> outbound_rx;
  QueueSender<Frame> inbound_tx;

  explicit TunnelRig(PeerScript script) {
    auto out = make_queue<Bytes>(io.get_executor(), kFrameQueueCapacity);
    auto in = make_queue<Frame>(io.get_executor(), kFrameQueueCapacity);
    outbound = std::move(out.sender);
    outbound_rx = std::move(out.receiver);
    inbound = std::move(in.receiver);
    inbound_tx = std::move(in.sender);
    // The script captures `this`, so the rig must stay where it was built. The session is a local
    // of this coroutine, and the reference handed to the client's script is good until that script
    // returns.
    relay.start([this, script](RelaySocket& ws) -> asio::awaitable<void> {
      co_await send_text(ws, "ready");
      auto channel = kiv::test::server_channel(ws);
      // Mirror image of the call in tunnel(): the client's private key, the host's public key, and
      // true for the initiator.
      auto session = co_await noise::handshake(channel, keys.client.private_key, keys.host.public_key, true);
      EXPECT_TRUE(session.has_value());
      if (session) co_await script(ws, *session);
    });
  }

  // Connects, waits, shakes hands and runs the tunnel to its end.
  asio::awaitable<Status> tunnel() {
    auto socket = co_await relay.connect();
    // A failed wait or handshake returns its error from here, so a test that expects a tunnel
    // error also fails, on the error text, if an earlier stage went wrong.
    KIV_CO_CHECK(co_await wait_for_peer(socket, kFast));
    KIV_CO_TRY(auto session, co_await timed_handshake(socket, keys.host.private_key, keys.client.public_key, false, kFast));
    co_return co_await run_tunnel(std::move(socket), std::move(session.sender), std::move(session.receiver),
                                  std::move(outbound_rx), std::move(inbound_tx), kFast);
  }
};

// Builds frames byte by byte, including ones that encode_frame would not produce, such as a header
// cut to five bytes.
Bytes raw_frame(std::vector<std::uint8_t> bytes) { return Bytes::adopt(std::move(bytes)); }

}  // namespace

// Two cases encrypt a bad frame properly, so it passes decryption and fails in decoding. The other
// two send raw bytes and fail earlier: 15 bytes is less than the 16-byte tag that ends a Noise
// transport message, while 40 is long enough to be tried but does not authenticate.
TEST(TunnelTest, BadInputEndsTheTunnel) {
  // Case: what the client sends, and the error that ends the whole tunnel.
  struct Case {
    const char* name;
    std::optional<Bytes> plaintext;  // encrypted before sending; absent: send `raw` as is
    Bytes raw;
    const char* expect;
  } cases[] = {
      {"frame of 5 bytes", raw_frame({2, 0, 0, 0, 1}), {}, "frame too short"},
      {"kind 7", raw_frame({7, 0, 0, 0, 1, 0}), {}, "unknown frame kind 7"},
      {"15-byte message", std::nullopt, Bytes::copy(std::string(15, 'x')), "bad transport message length"},
      {"forged message", std::nullopt, Bytes::copy(std::string(40, 'x')), "transport decrypt failed"},
  };
  for (auto& c : cases) {
    TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession& s) -> asio::awaitable<void> {
      // One good frame first: it must reach the dispatcher before the bad one ends things.
      auto good = s.sender.encrypt(encode_frame(1, 9, 0, {}).span());
      co_await send_binary(ws, *good);
      if (c.plaintext) {
        // Noise numbers transport messages implicitly, so messages must be sent in the order they
        // were encrypted. This one has to come after the good frame on both counts.
        auto bad = s.sender.encrypt(c.plaintext->span());
        co_await send_binary(ws, *bad);
      } else {
        co_await send_binary(ws, c.raw);
      }
      // Holds the connection open, so the tunnel's end can only come from the bad message and not
      // from a disconnect.
      co_await read_forever(ws);
    });
    run_test(rig.io, [&]() -> asio::awaitable<void> {
      Status s = co_await rig.tunnel();
      EXPECT_FALSE(s.has_value()) << c.name;
      if (!s) {
      EXPECT_EQ(s.error().chain(), c.expect) << c.name;
    }
      // The tunnel has ended and its sending half is gone by now, but a frame already queued must
      // still be there to take.
      auto first = rig.inbound.try_recv();
      EXPECT_TRUE(first.has_item() && first.value->kind == FrameKind::open && first.value->stream_id == 9) << c.name;
    });
  }
}

// The steps form a chain: the client's three frames reach the dispatcher, which then drops the
// outbound sender, which ends the tunnel with success and a close frame, which ends the client's
// read loop. The ten queued frames must all arrive before that close.
TEST(TunnelTest, FramesFlowBothWaysThenCloseWithoutCode) {
  std::vector<std::string> client_got;
  std::optional<websocket::close_reason> close_seen;
  // Optional because of a circular need: the script refers to the signal, so it is declared before
  // the rig, but building it takes the rig's io_context. It is filled in before the context runs
  // and emptied by hand before the rig is destroyed.
  std::optional<kiv::test::Signal> relay_done;
  TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession& s) -> asio::awaitable<void> {
    // Sets the signal from a destructor, so that whichever way the script leaves, the host side
    // waiting on it is released.
    struct Done {
      kiv::test::Signal& signal;
      ~Done() { signal.set(); }
    } done{*relay_done};
    for (int i = 0; i < 3; ++i) {
      auto ct = s.sender.encrypt(encode_frame(2, 1, 1, as_bytes(std::to_string(i))).span());
      co_await send_binary(ws, *ct);
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec == websocket::error::closed) close_seen = ws.reason();
        co_return;
      }
      auto plain = s.receiver.decrypt(as_bytes(beast::buffers_to_string(buffer.data())));
      EXPECT_TRUE(plain.has_value());
      if (plain) client_got.push_back(plain->str());
    }
  });
  relay_done.emplace(rig.io);
  // Ten frames queued before the tunnel starts go out in order.
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    Bytes f = encode_frame(2, 3, 1, as_bytes("frame" + std::to_string(i)));
    // The whole encoded frame is kept, header included, because the client side records decrypted
    // plaintext without decoding it.
    sent.push_back(f.str());
    // Nothing drains the queue yet, so all ten frames have to fit within its capacity for try_send
    // to succeed.
    ASSERT_TRUE(rig.outbound.try_send(f));
  }
  run_test(rig.io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      // Once the client's three frames are in, every sender goes: the tunnel ends.
      for (int i = 0; i < 3; ++i) {
        auto f = co_await rig.inbound.recv();
        EXPECT_TRUE(f && f->payload.str() == std::to_string(i));
      }
      rig.outbound.reset();
    }, asio::detached);
    Status s = co_await rig.tunnel();
    EXPECT_TRUE(s.has_value()) << s.error().chain();
    co_await relay_done->wait();  // the relay side has read the close
  });
  relay_done.reset();  // its timer belongs to the rig's context, which goes first
  EXPECT_EQ(client_got, sent);
  ASSERT_TRUE(close_seen.has_value());
  EXPECT_EQ(close_seen->code, websocket::close_code::none);
}

// Thirteen pings at 200 ms take about 2600 ms, and the idle limit adds roughly another second once
// the pongs stop. The 2500 ms lower bound therefore proves that the tunnel outlived its 1000 ms
// limit more than twice over.
TEST(TunnelTest, PongsKeepTheTunnelAliveUntilTheRelayGoesSilent) {
  std::optional<kiv::test::Signal> host_done;
  TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession&) -> asio::awaitable<void> {
    // Answer pings for a while (several idle limits), then stop reading
    // altogether while keeping the connection open.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_forever(ws), asio::detached);
    co_await rig.relay.wait_for_pings(13);
    // Shutting the receiving side ends the read (and so the pongs) even when
    // it is in the middle of answering a ping, which cancel() would miss.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_receive, ignored);
    co_await host_done->wait();
  });
  host_done.emplace(rig.io);
  run_test(rig.io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    Status s = co_await rig.tunnel();
    auto elapsed = Clock::now() - start;
    host_done->set();
    EXPECT_FALSE(s.has_value());
    if (!s) {
      EXPECT_EQ(s.error().chain(), "relay connection idle for 1s");
    }
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_GE(rig.relay.pings, 8);
  });
  host_done.reset();  // its timer belongs to the rig's context, which goes first
}

// The receiver is destroyed before the tunnel starts, so the reader has nowhere to put the
// client's frame. That must count as a normal end, not an error. The outbound sender is still
// alive, so the writing side gives no reason to stop.
TEST(TunnelTest, ReaderEndsQuietlyWhenTheDispatcherIsGone) {
  TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession& s) -> asio::awaitable<void> {
    auto ct = s.sender.encrypt(encode_frame(1, 2, 0, {}).span());
    co_await send_binary(ws, *ct);
    co_await read_forever(ws);
  });
  { auto gone = std::move(rig.inbound); }
  run_test(rig.io, [&]() -> asio::awaitable<void> {
    Status s = co_await rig.tunnel();
    EXPECT_TRUE(s.has_value()) << s.error().chain();
  });
}

TEST(TunnelTest, IdleLimitWaitsWhileTheReaderIsHeldBack) {
  // The dispatcher takes nothing for three idle limits while the relay has
  // more to give (its pongs and frames wait unread): that silence is ours.
  // Once the dispatcher catches up the tunnel carries on.
  const TunnelTimings timings{100ms, 300ms, 1000ms};
  std::optional<kiv::test::Signal> all_sent;
  TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession& s) -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, read_forever(ws), asio::detached);
    // Ten frames more than the inbound queue holds, so with nobody receiving, the reader gets
    // stuck handing one on and stops reading the socket.
    for (std::uint32_t i = 0; i < kFrameQueueCapacity + 10; ++i) {
      auto ct = s.sender.encrypt(encode_frame(2, 1, 1, as_bytes(std::to_string(i))).span());
      co_await send_binary(ws, *ct);
    }
    all_sent->set();
    // A count that is not reached in the test's lifetime; it just keeps the script, and with it
    // the session, from ending.
    co_await rig.relay.wait_for_pings(1000000);
  });
  all_sent.emplace(rig.io);
  run_test(rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Same stages as the rig's tunnel(), repeated here because that one is tied to kFast.
    auto tunnel = [&]() -> asio::awaitable<Status> {
      auto socket = co_await rig.relay.connect();
      KIV_CO_CHECK(co_await wait_for_peer(socket, timings));
      KIV_CO_TRY(auto session, co_await timed_handshake(socket, rig.keys.host.private_key,
                                                         rig.keys.client.public_key, false, timings));
      co_return co_await run_tunnel(std::move(socket), std::move(session.sender), std::move(session.receiver),
                                    std::move(rig.outbound_rx), std::move(rig.inbound_tx), timings);
    };
    std::optional<Status> ended;
    kiv::test::Signal tunnel_over(rig.io);
    // Spawned and not awaited, since this coroutine has to play the dispatcher while the tunnel
    // runs. The result is stored before the signal is set, as the last check reads it straight
    // after the wait.
    asio::co_spawn(ex, tunnel(), [&](std::exception_ptr, Status s) {
      ended = std::move(s);
      tunnel_over.set();
    });
    co_await all_sent->wait();
    // Three times 300 ms is 900 ms without a single receive. A plain idle timer would have ended
    // the tunnel by then.
    asio::steady_timer held(ex, 3 * timings.idle_limit);
    co_await held.async_wait(asio::use_awaitable);
    EXPECT_FALSE(ended.has_value()) << (ended && !*ended ? ended->error().chain() : "");
    // Receiving makes room, so the reader goes on. All the frames must turn up in order, including
    // the ones that were waiting in the socket.
    for (std::uint32_t i = 0; i < kFrameQueueCapacity + 10; ++i) {
      auto f = co_await rig.inbound.recv();
      EXPECT_TRUE(f && f->payload.str() == std::to_string(i)) << i;
    }
    rig.outbound.reset();
    co_await tunnel_over.wait();
    EXPECT_TRUE(ended->has_value()) << ended->error().chain();
  });
  all_sent.reset();
}

TEST(TunnelTest, RelayThatStopsReadingEndsTheTunnelAtTheWriteLimit) {
  // The relay keeps talking (so the idle limit never comes) but reads
  // nothing: once the socket's buffers are full a write waits, and the
  // write limit ends the tunnel. Talking in a flood of pings changes
  // nothing: once the host's pong cannot leave, the host stops reading the
  // relay instead of queueing a pong per ping, so the pings back up at the
  // relay, far short of what it would send.
  constexpr std::size_t kCap = 128 << 20;  // far more than the sockets between them hold
  const struct Case {
    const char* name;
    bool pings;  // else notices
    TunnelTimings timings;
    const char* expect;
  } cases[] = {
      {"notices", false, {100ms, 5000ms, 1000ms, 300ms}, "relay not reading: a write waited 300ms"},
      {"a ping flood", true, {100ms, 60000ms, 1000ms, 1000ms}, "relay not reading: a write waited 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t flooded = 0;
    TunnelRig rig([&](RelaySocket& ws, noise::NoiseSession&) -> asio::awaitable<void> {
      if (c.pings) {
        ws.next_layer().set_option(asio::socket_base::send_buffer_size(64 * 1024));
        const GrowableBytes pings = frames(ws_frame::Opcode::ping, std::string(125, 'p'), 512);
        while (flooded < kCap && !co_await write_raw(ws, pings.contents())) flooded += pings.size();
        co_return;
      }
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (;;) {
        co_await send_text(ws, "notice");
        tick.expires_after(50ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    });
    run_test(rig.io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        const std::string block(60000, 'x');
        while (co_await rig.outbound.send(encode_frame(2, 1, 1, as_bytes(block)))) {
        }
      }, asio::detached);
      auto socket = co_await rig.relay.connect();
      EXPECT_TRUE((co_await wait_for_peer(socket, c.timings)).has_value());
      auto session = co_await timed_handshake(socket, rig.keys.host.private_key, rig.keys.client.public_key, false,
                                              c.timings);
      EXPECT_TRUE(session.has_value());
      if (!session) co_return;
      Status s = co_await run_tunnel(std::move(socket), std::move(session->sender), std::move(session->receiver),
                                     std::move(rig.outbound_rx), std::move(rig.inbound_tx), c.timings);
      EXPECT_FALSE(s.has_value());
      if (!s) {
        EXPECT_EQ(s.error().chain(), c.expect);
      }
      rig.outbound.reset();
    });
    EXPECT_LT(flooded, kCap) << "the host read every ping";
  }
}
