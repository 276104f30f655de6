// Floods and trickles against the real relay: what a connection sends
// besides its messages (text, pings, pongs) takes bounded memory and counts
// toward what it may send before "ready", and liveness counts whole items,
// not bytes. 127.0.0.2 plays the stranger, 127.0.0.1 the honest pair.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/bytes.hpp"
#include "base/growable_bytes.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_inbound.hpp"
#include "support/relay_checks.hpp"

namespace {

using kiv::test::channel_path;
using kiv::test::expect_binary;
using kiv::test::expect_ready;
using kiv::test::refusals;
using kiv::test::RelayProcess;
using kiv::test::routing_id;
using kiv::test::WsClient;
using kiv::ws_frame::Opcode;
using namespace std::chrono_literals;

constexpr const char* kStranger = "127.0.0.2";

// `count` frames as a client sends them (each masked with a key of its own).
std::string frames(Opcode op, std::string_view payload, int count = 1) {
  kiv::GrowableBytes out;
  for (int i = 0; i < count; ++i) {
    const auto key = kiv::ws_frame::new_mask_key();
    kiv::ws_frame::append_frame(out, op, true, kiv::as_bytes(payload), &key);
  }
  return std::string(kiv::as_text(out.contents()));
}

// A host and a client from 127.0.0.1 on channel `n`, both told "ready".
void meet(const RelayProcess& relay, int n, WsClient& host, WsClient& client) {
  ASSERT_FALSE(host.connect(relay.port(), channel_path(routing_id(n), "host")));
  ASSERT_FALSE(client.connect(relay.port(), channel_path(routing_id(n), "client")));
  expect_ready(client);
  expect_ready(host);
}

void expect_pair_forwards(const RelayProcess& relay, int n) {
  WsClient host, client;
  meet(relay, n, host, client);
  ASSERT_FALSE(client.write("honest"));
  expect_binary(host, "honest");
}

// Reads the relay's frames straight off the connection (answering nothing)
// until a pong carrying `payload`: the pongs that came, that one included,
// or -1 when the connection ended or `timeout` passed first.
long pongs_until(WsClient& c, std::string_view payload, std::chrono::milliseconds timeout) {
  kiv::WsInbound in(false, 1 << 20);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  long pongs = 0;
  for (;;) {
    const kiv::WsInbound::Event e = in.next();
    if (e.kind == kiv::WsInbound::Event::pong) {
      ++pongs;
      if (kiv::as_text(e.payload) == payload) return pongs;
      continue;
    }
    if (e.kind != kiv::WsInbound::Event::none) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    const auto space = in.read_space();
    const ssize_t n = ::recv(c.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return -1;
    in.commit(static_cast<std::size_t>(n));
  }
}

// Before "ready" nothing a connection sends is free: text and control frames
// count toward the same bounds as the messages held for the partner, and a
// flood of them is closed with the limit code as held messages are.
TEST(RelayFlood, BeforeReadyTextPingsAndPongsCountTowardTheBound) {
  auto relay = RelayProcess::start();
  {
    const struct {
      const char* what;
      Opcode op;
    } cases[] = {{"text", Opcode::text}, {"pings", Opcode::ping}, {"pongs", Opcode::pong}};
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      WsClient flooder(kStranger);
      ASSERT_FALSE(flooder.connect(relay.port(), channel_path(routing_id(++n), "host")));
      ASSERT_FALSE(flooder.send_raw(frames(c.op, "flood", 1000)));
      EXPECT_EQ(flooder.read_until_closed(5s), 4008);
      EXPECT_EQ(kiv::test::metric(relay.port(), refusals("overflow")), n);
    }
    expect_pair_forwards(relay, 10);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// A flooder refused for passing the bound that goes on sending (it reads
// nothing, so it never answers the close) is not read to the end of the
// close deadline: its connection ends a little after the refusal.
TEST(RelayFlood, ARefusedFlooderThatGoesOnIsCutOff) {
  constexpr std::size_t kCap = 64 << 20;
  auto relay = RelayProcess::start();
  {
    WsClient flooder(kStranger);
    ASSERT_FALSE(flooder.connect(relay.port(), channel_path(routing_id(1), "host")));
    const std::string text = frames(Opcode::text, std::string(16 * 1024, 't'), 64);
    std::size_t flooded = 0;
    while (flooded < kCap && !flooder.send_raw(text)) flooded += text.size();
    EXPECT_LT(flooded, kCap) << "the relay read the flood after refusing it";
    EXPECT_EQ(kiv::test::metric(relay.port(), refusals("overflow")), 1);
    expect_pair_forwards(relay, 2);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// A peer waiting for its partner pings it all along: over many idle checks
// that adds up to more than the bound, yet only what comes between two checks
// counts, so the wait goes on and the partner finds it.
TEST(RelayFlood, AWaitingPeersKeepaliveNeverAddsUp) {
  auto relay = RelayProcess::start({"--idle-timeout", "2"});
  {
    WsClient host;
    ASSERT_FALSE(host.connect(relay.port(), channel_path(routing_id(1), "host")));
    // 40 pings over four checks (one a second): about ten between two checks.
    for (int i = 0; i < 40; ++i) {
      ASSERT_FALSE(host.ping()) << "ping " << i;
      ASSERT_FALSE(host.dropped_within(100ms)) << "after ping " << i;
    }
    WsClient client;
    ASSERT_FALSE(client.connect(relay.port(), channel_path(routing_id(1), "client")));
    expect_ready(client);
    ASSERT_FALSE(client.write("found"));
    expect_ready(host);
    expect_binary(host, "found");
  }
  EXPECT_EQ(relay.stop(), 0);
}

// A peer that pings in a flood and reads nothing meanwhile gets a pong for
// the latest ping of each run only: the relay keeps one answer, not one per
// ping. The last ping is answered.
TEST(RelayFlood, PingFloodGetsAPongForItsLatestPingOnly) {
  constexpr long kPings = 100000;
  auto relay = RelayProcess::start();
  {
    WsClient host, client;
    meet(relay, 1, host, client);
    ASSERT_FALSE(host.send_raw(frames(Opcode::ping, "", kPings) + frames(Opcode::ping, "last")));
    const long pongs = pongs_until(host, "last", 10s);
    EXPECT_GT(pongs, 0) << "the last ping was not answered";
    EXPECT_LT(pongs, kPings / 100);
    ASSERT_FALSE(client.write("still forwarding"));
  }
  EXPECT_EQ(relay.stop(), 0);
}

// The partner fills what the relay may hold for a host that reads nothing,
// and then the host pings in a flood: the relay stops reading it (its pings
// back up at its end) instead of queueing a pong per ping, and cuts it off
// by the idle limit since nothing more is read from it.
TEST(RelayFlood, PingsFromAPeerThatReadsNothingAreNotReadEither) {
  constexpr std::size_t kCap = 128 << 20;  // far more than the sockets between them hold
  auto relay = RelayProcess::start({"--idle-timeout", "2"});
  {
    WsClient host, client;
    // A small window toward the host, so that little fills the way there.
    ASSERT_FALSE(host.limit_receive_buffer(4096));
    meet(relay, 1, host, client);
    const std::string block(60000, 'x');
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(client.write(block)) << "message " << i;
    const long before = relay.rss_kib();
    const std::string pings = frames(Opcode::ping, std::string(125, 'p'), 8000);
    std::size_t flooded = 0;
    while (flooded < kCap && !host.send_raw(pings, 10s)) flooded += pings.size();
    EXPECT_LT(flooded, kCap) << "the relay read every ping";
    EXPECT_LT(relay.rss_kib() - before, 16 * 1024) << "KiB grown";
    expect_pair_forwards(relay, 2);
  }
  EXPECT_EQ(relay.stop(), 0);
}

// Liveness counts whole items: a peer that trickles the bytes of a frame it
// never finishes is cut off by the idle limit like a silent one.
TEST(RelayFlood, ATrickleOfAnUnfinishedFrameIsCutOffAsSilence) {
  auto relay = RelayProcess::start({"--idle-timeout", "2"});
  {
    WsClient trickler(kStranger);
    ASSERT_FALSE(trickler.connect(relay.port(), channel_path(routing_id(1), "host")));
    // A binary frame of 1000 bytes: its header and mask, then a byte every
    // quarter of a second, for three times the idle limit.
    const std::string frame = frames(Opcode::binary, std::string(1000, 'x'));
    ASSERT_FALSE(trickler.send_raw(frame.substr(0, 8)));
    bool dropped = false;
    for (std::size_t i = 8; i < 8 + 24 && !dropped; ++i) {
      ASSERT_FALSE(trickler.send_raw(frame.substr(i, 1)));
      dropped = trickler.dropped_within(250ms);
    }
    EXPECT_TRUE(dropped) << "the trickle kept the connection alive";
    expect_pair_forwards(relay, 2);
  }
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
