#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "base/log.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
using namespace kiv;
using namespace kiv::host;

namespace {

Bytes filled(std::size_t n, std::uint8_t seed) {
  UniqueBytes u(n);
  for (std::size_t i = 0; i < n; ++i) u.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return std::move(u).freeze();
}

Frame open_f(std::uint32_t id) { return {FrameKind::open, id, 0, Bytes::copy("ignored")}; }
Frame data_f(std::uint32_t id, Bytes payload, bool fin) { return {FrameKind::data, id, std::uint8_t(fin ? 1 : 0), payload}; }
Frame close_f(std::uint32_t id) { return {FrameKind::close, id, 0, {}}; }

// A dispatcher on a single-threaded context, with fake bridges that only
// record what they were handed; the test plays both the tunnel and the bridges.
struct Harness {
  explicit Harness(SessionLimits limits = {}) {
    auto in = make_queue<Frame>(io.get_executor(), 256);
    auto out = make_queue<Bytes>(io.get_executor(), 256);
    inbound = std::move(in.sender);
    outbound = std::move(out.receiver);
    auto endpoint = std::make_shared<const BrowserEndpoint>(BrowserEndpoint{9222, "/devtools/browser/x", "{}"});
    asio::co_spawn(io,
                   [](Harness* h, QueueReceiver<Frame> in, QueueSender<Bytes> out,
                      std::shared_ptr<const BrowserEndpoint> ep, SessionLimits limits) -> asio::awaitable<void> {
                     co_await dispatch_streams(
                         std::move(in), std::move(out), ep,
                         [h](StreamInterface s) { h->bridges.push_back(std::move(s)); },
                         log::Scope("kiv_host::session"), limits, [h](const SessionHeld& held) {
                           if (h->watch) h->watch(held);
                         });
                     h->dispatcher_done = true;
                   }(this, std::move(in.receiver), std::move(out.sender), endpoint, limits),
                   asio::detached);
  }
  bool logged(std::string_view text) const { return lines.has(text); }

  // Hands the frames to the dispatcher in order (waiting for room like the
  // tunnel's reader does) and runs until everything is idle again.
  void feed(std::vector<Frame> frames) {
    asio::co_spawn(io,
                   [](QueueSender<Frame> tx, std::vector<Frame> frames) -> asio::awaitable<void> {
                     for (auto& f : frames) co_await tx.send(std::move(f));
                   }(inbound, std::move(frames)),
                   asio::detached);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }

  // Messages queued for bridge i, and whether its queue has ended.
  std::vector<Bytes> take_messages(std::size_t i, bool* ended = nullptr) {
    std::vector<Bytes> got;
    for (;;) {
      auto r = bridges.at(i).messages.try_recv();
      if (r.has_item()) {
        got.push_back(std::move(*r.value).take());
        continue;
      }
      if (ended) *ended = r.closed();
      break;
    }
    settle();  // room freed for a waiting dispatcher
    return got;
  }

  std::vector<Bytes> take_outbound() {
    std::vector<Bytes> got;
    while (true) {
      auto r = outbound.try_recv();
      if (!r.has_item()) break;
      got.push_back(std::move(*r.value));
    }
    return got;
  }

  kiv::test::CapturedLines lines;
  asio::io_context io;
  QueueSender<Frame> inbound;
  QueueReceiver<Bytes> outbound;
  std::deque<StreamInterface> bridges;
  bool dispatcher_done = false;
  HeldWatch watch;  // what the session holds after each frame, when set
};

Bytes close_frame_bytes(std::uint32_t id) {
  const std::uint8_t b[] = {3, std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8), std::uint8_t(id), 0};
  return Bytes::copy(std::span<const std::uint8_t>(b));
}

std::string joined(std::initializer_list<Bytes> parts) {
  std::string s;
  for (const auto& p : parts) s += p.str();
  return s;
}

}  // namespace

TEST(DispatcherTest, ReassemblesInterleavedStreams) {
  Harness h;
  auto a1 = filled(65513, 1), a2 = filled(65513, 2), a3 = filled(10, 3), b = filled(500, 9);
  h.feed({open_f(1), open_f(2), data_f(1, a1, false), data_f(2, b.slice(0, 200), false), data_f(1, a2, false),
          data_f(2, b.slice(200), true), data_f(1, a3, true), data_f(1, Bytes(), true)});
  ASSERT_EQ(h.bridges.size(), 2u);
  EXPECT_EQ(h.bridges[0].stream_id, 1u);
  EXPECT_EQ(h.bridges[1].stream_id, 2u);
  EXPECT_EQ(h.bridges[0].endpoint->port, 9222);
  auto one = h.take_messages(0);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].str(), joined({a1, a2, a3}));
  EXPECT_TRUE(one[1].empty());  // FIN with an empty payload and nothing held
  auto two = h.take_messages(1);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0], b);
  EXPECT_TRUE(h.take_outbound().empty());
}

TEST(DispatcherTest, UnknownStreamsAndVersionAreIgnored) {
  Harness h;
  h.feed({data_f(5, filled(3, 0), true), close_f(5), Frame{FrameKind::version, 0, 0, Bytes::copy("x")}});
  EXPECT_TRUE(h.bridges.empty());
  EXPECT_TRUE(h.take_outbound().empty());
  EXPECT_FALSE(h.dispatcher_done);
}

TEST(DispatcherTest, MessageCapIsExactly64MiB) {
  Harness h;
  constexpr std::size_t kChunk = 65513;
  auto chunk = filled(kChunk, 4);
  // Fragments adding up to `total`, FIN on the last one when `fin`.
  auto fragments = [&](std::uint32_t id, std::size_t total, bool fin) {
    std::vector<Frame> frames;
    for (std::size_t sent = 0; sent < total;) {
      std::size_t n = std::min(kChunk, total - sent);
      sent += n;
      frames.push_back(data_f(id, chunk.slice(0, n), fin && sent == total));
    }
    return frames;
  };
  auto frames = fragments(1, kMaxStreamMessage, true);
  frames.insert(frames.begin(), open_f(1));
  h.feed(std::move(frames));
  auto got = h.take_messages(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kMaxStreamMessage);
  EXPECT_FALSE(h.logged("exceeds"));

  // One byte more: the stream is closed towards the client and forgotten.
  frames = fragments(1, kMaxStreamMessage, false);
  frames.push_back(data_f(1, chunk.slice(0, 1), true));
  frames.push_back(data_f(1, chunk.slice(0, 5), true));  // now for an unknown stream
  h.feed(std::move(frames));
  bool ended = false;
  EXPECT_TRUE(h.take_messages(0, &ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.logged("inbound message exceeds 64 MiB; closing stream"));
  auto out = h.take_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], close_frame_bytes(1));
}

TEST(DispatcherTest, ClientCloseEndsTheQueueAfterItsMessagesAndSendsNothing) {
  Harness h;
  h.feed({open_f(7), data_f(7, Bytes::copy("a"), true), data_f(7, Bytes::copy("b"), false), close_f(7),
          data_f(7, Bytes::copy("c"), true)});
  bool ended = false;
  auto got = h.take_messages(0, &ended);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].str(), "a");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.take_outbound().empty());
  // The id can be opened again, without the old partial message.
  h.feed({open_f(7), data_f(7, Bytes::copy("d"), true)});
  ASSERT_EQ(h.bridges.size(), 2u);
  got = h.take_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].str(), "d");
}

TEST(DispatcherTest, EndedNoticeForgetsTheStream) {
  Harness h;
  h.feed({open_f(3)});
  ASSERT_TRUE(h.bridges[0].ended.try_send(StreamEnded{3, h.bridges[0].generation}));
  h.settle();
  h.feed({data_f(3, Bytes::copy("late"), true)});
  bool ended = false;
  EXPECT_TRUE(h.take_messages(0, &ended).empty());
  EXPECT_TRUE(ended);
}

TEST(DispatcherTest, DuplicateOpenReplacesTheStreamAndSurvivesTheOldNotice) {
  Harness h;
  h.feed({open_f(4), data_f(4, Bytes::copy("x"), false), open_f(4), data_f(4, Bytes::copy("y"), true)});
  EXPECT_TRUE(h.logged("duplicate OPEN; replacing stream"));
  ASSERT_EQ(h.bridges.size(), 2u);
  EXPECT_NE(h.bridges[0].generation, h.bridges[1].generation);
  bool first_ended = false;
  EXPECT_TRUE(h.take_messages(0, &first_ended).empty());
  EXPECT_TRUE(first_ended);
  auto got = h.take_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].str(), "y");  // the partial "x" belonged to the replaced stream

  // The replaced bridge reports its end: the replacement keeps running.
  ASSERT_TRUE(h.bridges[0].ended.try_send(StreamEnded{4, h.bridges[0].generation}));
  h.settle();
  h.feed({data_f(4, Bytes::copy("z"), true)});
  bool second_ended = true;
  got = h.take_messages(1, &second_ended);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].str(), "z");
  EXPECT_FALSE(second_ended);
}

TEST(DispatcherTest, GoneBridgeIsForgottenWithoutClose) {
  Harness h;
  h.feed({open_f(8)});
  { auto gone = std::move(h.bridges[0].messages); }
  h.feed({data_f(8, Bytes::copy("m"), true), data_f(8, Bytes::copy("n"), true)});
  EXPECT_TRUE(h.take_outbound().empty());
  EXPECT_FALSE(h.dispatcher_done);
}

TEST(DispatcherTest, EndsWhenInboundEndsAndReleasesEveryStream) {
  Harness h;
  h.feed({open_f(1), open_f(2), data_f(2, Bytes::copy("q"), true)});
  h.inbound.reset();
  h.settle();
  EXPECT_TRUE(h.dispatcher_done);
  bool ended1 = false, ended2 = false;
  EXPECT_TRUE(h.take_messages(0, &ended1).empty());
  EXPECT_EQ(h.take_messages(1, &ended2).size(), 1u);  // queued messages still arrive
  EXPECT_TRUE(ended1);
  EXPECT_TRUE(ended2);
}

TEST(DispatcherTest, SlowBridgeHoldsBackTheDispatcher) {
  Harness h;
  std::vector<Frame> frames{open_f(1), open_f(2)};
  for (int i = 0; i < 300; ++i) frames.push_back(data_f(1, Bytes::copy(std::to_string(i)), true));
  frames.push_back(data_f(2, Bytes::copy("other"), true));
  h.feed(std::move(frames));
  // Stream 1's queue is full (256), so stream 2 has not been served yet.
  EXPECT_TRUE(h.take_messages(1).empty());
  auto first = h.take_messages(0);
  auto rest = h.take_messages(0);
  first.insert(first.end(), rest.begin(), rest.end());
  ASSERT_EQ(first.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(first[i].str(), std::to_string(i));
  EXPECT_EQ(h.take_messages(1).size(), 1u);
}

namespace {

std::vector<std::string> texts(const std::vector<Bytes>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.str());
  return out;
}

}  // namespace

// Past the stream cap an OPEN gets a CLOSE and no bridge; the open streams
// carry on, a duplicate OPEN still replaces its stream, and once a stream
// has ended a new one fits again.
TEST(DispatcherTest, OpensPastTheStreamCapAreRefused) {
  Harness h(SessionLimits{.streams = 2, .held_bytes = 1 << 20});
  h.feed({open_f(1), open_f(2), open_f(3), data_f(3, Bytes::copy("lost"), true), data_f(1, Bytes::copy("a"), true),
          data_f(2, Bytes::copy("b"), true), open_f(2), data_f(2, Bytes::copy("c"), true)});
  EXPECT_TRUE(h.logged("session already has 2 open streams; refusing stream stream=3"));
  auto out = h.take_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], close_frame_bytes(3));
  ASSERT_EQ(h.bridges.size(), 3u);  // streams 1 and 2, and 2's replacement
  EXPECT_EQ(h.bridges[2].stream_id, 2u);
  EXPECT_EQ(texts(h.take_messages(0)), std::vector<std::string>{"a"});
  EXPECT_EQ(texts(h.take_messages(1)), std::vector<std::string>{"b"});
  EXPECT_EQ(texts(h.take_messages(2)), std::vector<std::string>{"c"});

  h.feed({close_f(1), open_f(3), data_f(3, Bytes::copy("d"), true)});
  ASSERT_EQ(h.bridges.size(), 4u);
  EXPECT_EQ(h.bridges[3].stream_id, 3u);
  EXPECT_EQ(texts(h.take_messages(3)), std::vector<std::string>{"d"});
  EXPECT_TRUE(h.take_outbound().empty());
}

// Held bytes are partial messages plus whole messages that no bridge has
// taken yet. DATA that would take them past the cap closes the stream it
// came on, and only that one.
TEST(DispatcherTest, HeldBytesPastTheCapCloseTheStreamThatBringsThem) {
  Harness h(SessionLimits{.streams = 256, .held_bytes = 1000});
  h.feed({open_f(1), open_f(2), open_f(3), data_f(1, filled(600, 1), true), data_f(2, filled(300, 2), false),
          data_f(2, filled(101, 3), true), data_f(2, filled(1, 4), true), data_f(3, filled(400, 5), true)});
  EXPECT_TRUE(h.logged("session holds 900 bytes; 101 more would pass 1000; closing stream stream=2"));
  auto out = h.take_outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], close_frame_bytes(2));
  bool ended = false;
  EXPECT_TRUE(h.take_messages(1, &ended).empty());
  EXPECT_TRUE(ended);
  // Stream 2's partial 300 bytes went with it: stream 3's 400 fit beside stream 1's 600.
  EXPECT_EQ(h.take_messages(0).size(), 1u);
  auto three = h.take_messages(2, &ended);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].size(), 400u);
  EXPECT_FALSE(ended);
  // Both taken: a message of exactly the cap fits.
  h.feed({data_f(1, filled(1000, 6), true)});
  EXPECT_EQ(h.take_messages(0).size(), 1u);
  EXPECT_TRUE(h.take_outbound().empty());
}

// Every way held bytes leave gives them back: stream 9 is refused while 1000
// bytes of stream 1 are held, and takes 1000 bytes once they are gone.
TEST(DispatcherTest, HeldBytesAreGivenBackHoweverTheyLeave) {
  struct Case {
    const char* name;
    bool whole;  // stream 1 holds a whole message (else a partial one)
    std::function<void(Harness&)> release;
  };
  const Case cases[] = {
      {"taken by its bridge", true, [](Harness& h) { (void)h.take_messages(0); }},
      {"dropped unread with a gone bridge's queue", true,
       [](Harness& h) {
         h.feed({close_f(1)});
         auto gone = std::move(h.bridges[0].messages);
       }},
      {"partial dropped by CLOSE", false, [](Harness& h) { h.feed({close_f(1)}); }},
      {"partial dropped by a duplicate OPEN", false, [](Harness& h) { h.feed({open_f(1)}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(SessionLimits{.streams = 256, .held_bytes = 1000});
    h.feed({open_f(1), data_f(1, filled(1000, 1), c.whole), open_f(9), data_f(9, filled(1, 2), true)});
    auto out = h.take_outbound();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], close_frame_bytes(9));

    c.release(h);
    h.feed({open_f(9), data_f(9, filled(1000, 3), true)});
    EXPECT_TRUE(h.take_outbound().empty());
    auto got = h.take_messages(h.bridges.size() - 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1000u);
  }
}

// Many streams each sending a message of 2 MiB, fragment by fragment in
// turn, with bridges that take nothing: a buffer grows ahead of what it has
// received (most of all on its move past 1 MiB to a mapping of its own), and
// that room counts. After every frame the storage the session holds, summed
// from the buffers themselves, matches the dispatcher's count and stays
// within the bound; streams that would pass it are closed, and the bound is
// put to use rather than lost to room ahead of the contents.
TEST(DispatcherTest, HeldStorageNeverPassesTheBound) {
  constexpr std::size_t kStreams = 12;
  constexpr std::size_t kMessage = 2 * 1024 * 1024;
  constexpr std::size_t kBound = 12 * 1024 * 1024;
  std::size_t peak = 0, checks = 0;
  bool matched = true, within = true;
  Harness h(SessionLimits{.streams = 256, .held_bytes = kBound});
  h.watch = [&](const SessionHeld& held) {
    const std::size_t storage = held.partial_capacity + held.whole;
    matched = matched && storage == held.counted;
    within = within && storage <= kBound;
    peak = std::max(peak, storage);
    ++checks;
  };
  std::vector<Frame> frames;
  for (std::uint32_t id = 1; id <= kStreams; ++id) frames.push_back(open_f(id));
  h.feed(std::move(frames));
  const Bytes fragment = filled(kMaxFramePayload, 3);
  for (std::size_t sent = 0; sent < kMessage;) {
    const std::size_t n = std::min(kMaxFramePayload, kMessage - sent);
    sent += n;
    frames.clear();
    for (std::uint32_t id = 1; id <= kStreams; ++id) frames.push_back(data_f(id, fragment.slice(0, n), sent == kMessage));
    h.feed(std::move(frames));
  }
  EXPECT_GT(checks, kStreams * (kMessage / kMaxFramePayload));
  EXPECT_TRUE(matched);
  EXPECT_TRUE(within) << "peak " << peak;
  EXPECT_GE(peak, kBound * 3 / 4);
  EXPECT_TRUE(h.logged("; closing stream"));
  // Whole messages still waiting in the bridges' queues: each holds its size.
  std::size_t delivered = 0, closed = h.take_outbound().size();
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto got = h.take_messages(i);
    for (const auto& m : got) EXPECT_EQ(m.size(), kMessage);
    delivered += got.size();
  }
  EXPECT_EQ(delivered + closed, kStreams);
  EXPECT_GE(delivered, 4u);
}
