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
#include <functional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "session/frame.hpp"
#include "base/log.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace kiv;
using namespace kiv::host;

namespace {

using kiv::test::CapturedLines;
using kiv::test::run_test;
using BrowserSocket = kiv::test::ServerSocket;

// A message as the server saw it; text is false when it came as a WebSocket binary message.
struct BrowserMessage {
  bool text;
  std::string data;
};

// Stands in for the browser's DevTools endpoint.
struct FakeBrowser : kiv::test::WsTestServer {
  using WsTestServer::WsTestServer;
  // Hides the base class's start and drops the integer argument that the behaviours here do not
  // need. The behaviour is copied into the lambda, so an object that must be inspected afterwards
  // has to be passed through std::ref.
  void start(std::function<asio::awaitable<void>(BrowserSocket&)> behaviour) {
    WsTestServer::start([behaviour](int, BrowserSocket& ws) { return behaviour(ws); });
  }
};

// Echoes every message back with its type and records it; notes a close.
struct EchoRecord {
  std::vector<BrowserMessage> received;
  // Set for a WebSocket closing handshake alone. A connection that simply breaks gives another
  // error code and leaves it false.
  bool saw_close = false;
  asio::awaitable<void> operator()(BrowserSocket& ws) {
    for (;;) {
      // A new buffer for each message is needed because async_read appends to what the buffer
      // already holds.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        saw_close = ec == websocket::error::closed;
        co_return;
      }
      received.push_back({ws.got_text(), beast::buffers_to_string(buffer.data())});
      // The text or binary mode has to be set before the write; the socket would otherwise keep
      // the mode of the previous message.
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
    }
  }
};

// A bridge with its three queues; the test plays dispatcher and tunnel.
struct BridgeRig {
  // The constructor keeps the test's end of each queue and moves the other end into the bridge.
  // The bridge is only scheduled here: it starts once the test runs io, so a test can still change
  // the queues before that.
  explicit BridgeRig(asio::io_context& io, std::uint16_t port, std::uint32_t id = 5) {
    auto messages = make_queue<HeldMessage>(io.get_executor(), kStreamQueueCapacity);
    auto out = make_queue<Bytes>(io.get_executor(), 256);
    auto ended_q = make_unbounded_queue<StreamEnded>(io.get_executor());
    to_bridge = std::move(messages.sender);
    outbound = std::move(out.receiver);
    ended = std::move(ended_q.receiver);
    auto endpoint = std::make_shared<const BrowserEndpoint>(BrowserEndpoint{port, "/devtools/browser/test", "{}"});
    // The 42 is the stream's generation. The end notice must carry it back together with the id,
    // as the client close test checks.
    StreamInterface s{id, 42, endpoint, std::move(messages.receiver), std::move(out.sender),
                      std::move(ended_q.sender), log::Scope("kiv_host::session").with("stream", id)};
    asio::co_spawn(io, bridge_stream(std::move(s)), asio::detached);
  }
  bool logged(std::string_view text) const { return lines.has(text); }

  // The next frame the bridge queued for the client.
  asio::awaitable<Frame> next_frame() {
    auto bytes = co_await outbound.recv();
    // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, so
    // failures here are recorded with EXPECT and followed by a hand-written exit.
    EXPECT_TRUE(bytes.has_value());
    // If the queue has ended, the caller gets a version frame, a kind that no test here expects
    // from the bridge.
    if (!bytes) co_return Frame{FrameKind::version, 0, 0, {}};
    auto frame = decode_frame(*bytes);
    EXPECT_TRUE(frame.has_value());
    co_return *frame;
  }
  // The next whole message the bridge sent towards the client.
  asio::awaitable<std::string> next_message(std::vector<std::size_t>* fragment_sizes = nullptr) {
    // Joins the payloads up to the frame marked FIN. Sizes are appended to the caller's vector
    // without clearing it, so a test that reuses the vector must clear it between messages.
    std::string message;
    for (;;) {
      Frame f = co_await next_frame();
      EXPECT_EQ(f.kind, FrameKind::data);
      EXPECT_EQ(f.stream_id, 5u);
      if (fragment_sizes) fragment_sizes->push_back(f.payload.size());
      message += f.payload.str();
      if (f.fin()) co_return message;
    }
  }

  // Members are set up before the constructor body runs, so capturing at debug level is in place
  // before the bridge is spawned and its first line is not missed.
  CapturedLines lines{"debug"};
  QueueSender<HeldMessage> to_bridge;
  QueueReceiver<Bytes> outbound;
  QueueReceiver<StreamEnded> ended;
};

std::string bytes_of(std::size_t n, char c) { return std::string(n, c); }

// Browser behaviour: one text message sent as these WebSocket fragments (write
// failures ignored), then waiting until the bridge closes.
std::function<asio::awaitable<void>(BrowserSocket&)> sends_then_waits(std::vector<const std::string*> fragments) {
  // Just the pointers are copied, not the strings, so the strings must outlive the server's use of
  // them.
  return [fragments](BrowserSocket& ws) -> asio::awaitable<void> {
    ws.text(true);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      auto part = asio::buffer(*fragments[i]);
      const bool fin = i + 1 == fragments.size();
      // Errors come back as values because the bridge may close in the middle of a message, as in
      // the oversized case; an exception would skip the waiting read below.
      auto [ec, n] = co_await ws.async_write_some(fin, part, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    // This read holds the connection open. Returning at once could end it, and the bridge would
    // then see a browser close in the middle of the test.
    beast::flat_buffer buffer;
    (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  };
}

}  // namespace

TEST(BridgeTest, CopiesMessagesBothWays) {
  asio::io_context io;
  FakeBrowser browser(io);
  EchoRecord echo;
  // std::ref makes the server write into this very object. A plain copy would leave echo empty for
  // the checks at the end.
  browser.start(std::ref(echo));
  BridgeRig rig(io, browser.port());
  run_test(io, [&]() -> asio::awaitable<void> {
    // Valid UTF-8 goes as text, anything else as binary; the echo comes back
    // as DATA frames cut at 65513 bytes.
    const std::string json = R"({"id":1,"method":"Browser.getVersion"})";
    const std::string not_utf8("\xff", 1);
    // One byte above the frame payload limit: 65514 bytes have to come back as a frame of 65513
    // and a frame of 1.
    const std::string big = bytes_of(65514, 'b');
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy(json)));
    EXPECT_EQ(co_await rig.next_message(), json);
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy(not_utf8)));
    EXPECT_EQ(co_await rig.next_message(), not_utf8);
    std::vector<std::size_t> sizes;
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy(big)));
    EXPECT_EQ(co_await rig.next_message(&sizes), big);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65513, 1}));
    sizes.clear();
    // An empty message must not vanish. It crosses as a single DATA frame with no payload and the
    // FIN mark, hence one recorded size of 0.
    co_await rig.to_bridge.send(HeldMessage(Bytes()));
    EXPECT_EQ(co_await rig.next_message(&sizes), "");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0}));
  });
  ASSERT_EQ(echo.received.size(), 4u);
  EXPECT_TRUE(echo.received[0].text);
  EXPECT_FALSE(echo.received[1].text);
  EXPECT_TRUE(echo.received[2].text);
  EXPECT_TRUE(rig.logged("stream opened"));
}

TEST(BridgeTest, ClientCloseClosesBrowserWithoutCloseFrame) {
  asio::io_context io;
  FakeBrowser browser(io);
  EchoRecord echo;
  browser.start(std::ref(echo));
  BridgeRig rig(io, browser.port());
  run_test(io, [&]() -> asio::awaitable<void> {
    // The message is queued just before the sender is dropped and must still reach the browser, so
    // the bridge has to empty its queue before it closes. The count of one received message below
    // checks this.
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy("last")));
    rig.to_bridge.reset();  // the dispatcher lets go: client CLOSE
    auto notice = co_await rig.ended.recv();
    EXPECT_TRUE(notice.has_value());
    if (notice) {
      EXPECT_EQ(notice->stream_id, 5u);
      EXPECT_EQ(notice->generation, 42u);
    }
    // Whatever was queued before the notice: the echo of "last", no CLOSE.
    for (;;) {
      // try_recv does not wait, so the loop takes what is already queued and stops when nothing is
      // left.
      auto r = rig.outbound.try_recv();
      if (!r.has_item()) break;
      auto f = decode_frame(*r.value);
      EXPECT_TRUE(f.has_value() && f->kind == FrameKind::data);
    }
    // The bridge logs its end and the browser sees the close just after
    // the notice; give both a bounded moment.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // At most 500 rounds of 10 ms, about 5 seconds, and fewer once both signs are there. The wait
    // has to happen inside the coroutine, since bridge and server advance only while io runs.
    for (int i = 0; i < 500 && !(rig.logged("stream closed") && echo.saw_close); ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_TRUE(echo.saw_close);
  EXPECT_EQ(echo.received.size(), 1u);
  EXPECT_TRUE(rig.logged("stream closed"));
}

TEST(BridgeTest, BrowserCloseSendsExactlyOneCloseFrame) {
  // Case: how the browser side ends.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(BrowserSocket&)> behaviour;
  } cases[] = {
      {"close frame", [](BrowserSocket& ws) -> asio::awaitable<void> {
         co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
       }},
      {"connection dropped", [](BrowserSocket& ws) -> asio::awaitable<void> {
         // Closes the TCP socket underneath, so the bridge sees a broken connection and no
         // WebSocket close frame. The client must get the same CLOSE in both cases.
         beast::get_lowest_layer(ws).close();
         co_return;
       }},
  };
  for (auto& c : cases) {
    asio::io_context io;
    FakeBrowser browser(io);
    browser.start(c.behaviour);
    BridgeRig rig(io, browser.port());
    run_test(io, [&]() -> asio::awaitable<void> {
      // Waiting for the notice first matters: the CLOSE frame must already be queued by then, and
      // the drain below does not wait for late frames.
      auto notice = co_await rig.ended.recv();
      EXPECT_TRUE(notice.has_value()) << c.name;
      std::vector<Frame> frames;
      for (;;) {
        auto r = rig.outbound.try_recv();
        if (!r.has_item()) break;
        frames.push_back(*decode_frame(*r.value));
      }
      // The exact count rules out a second CLOSE as well as stray data; the return after it
      // protects the access to frames[0].
      EXPECT_EQ(frames.size(), 1u) << c.name;
      if (frames.size() != 1) co_return;
      EXPECT_EQ(frames[0].kind, FrameKind::close);
      EXPECT_EQ(frames[0].stream_id, 5u);
      EXPECT_EQ(frames[0].flags, 0);
      EXPECT_TRUE(frames[0].payload.empty());
    });
  }
}

TEST(BridgeTest, UnreachableBrowserGetsCloseAtOnce) {
  asio::io_context io;
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor is closed at the end of the scope, so
    // a connection to that port is then refused.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = closed.local_endpoint().port();
  }
  BridgeRig rig(io, port);
  run_test(io, [&]() -> asio::awaitable<void> {
    Frame f = co_await rig.next_frame();
    EXPECT_EQ(f.kind, FrameKind::close);
    auto notice = co_await rig.ended.recv();
    EXPECT_TRUE(notice.has_value());
  });
  EXPECT_TRUE(rig.logged("browser connect failed: "));
  // A stream that never reached the browser logs the failed connect and neither of the open and
  // close lines.
  EXPECT_FALSE(rig.logged("stream opened"));
  EXPECT_FALSE(rig.logged("stream closed"));
}

TEST(BridgeTest, SessionGoneEndsQuietly) {
  asio::io_context io;
  FakeBrowser browser(io);
  bool browser_saw_close = false;
  browser.start([&](BrowserSocket& ws) -> asio::awaitable<void> {
    ws.text(true);
    // The event gives the bridge something to forward to a queue that has no reader. The temporary
    // string lives until the whole co_await expression is done, so the buffer stays valid during
    // the write.
    co_await ws.async_write(asio::buffer(std::string("event")), asio::use_awaitable);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    browser_saw_close = ec == websocket::error::closed;
  });
  // The receiver is destroyed right after this, before io runs, so the bridge finds its outbound
  // queue gone from its very first step.
  BridgeRig rig(io, browser.port());
  { auto gone = std::move(rig.outbound); }  // the tunnel has ended
  run_test(io, [&]() -> asio::awaitable<void> {
    auto notice = co_await rig.ended.recv();
    EXPECT_TRUE(notice.has_value());
  });
  EXPECT_TRUE(browser_saw_close);
}

TEST(BridgeTest, LargeBrowserMessageArrivesWhole) {
  asio::io_context io;
  FakeBrowser browser(io);
  // 20 MiB and 3 bytes are 20971523 bytes: 320 full frames hold 20964160, and the last 7363 bytes
  // need frame 321. That is more than the 256 places of the outbound queue, so the bridge has to
  // wait for the reader on the way.
  const std::string big = bytes_of(20 * 1024 * 1024 + 3, 'z');
  browser.start(sends_then_waits({&big}));
  BridgeRig rig(io, browser.port());
  run_test(io, [&]() -> asio::awaitable<void> {
    std::vector<std::size_t> sizes;
    std::string got = co_await rig.next_message(&sizes);
    EXPECT_EQ(got.size(), big.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 20 MiB.
    EXPECT_TRUE(got == big);
    // Division rounded up: adding 65512 before dividing by 65513 counts a partly filled last
    // frame.
    EXPECT_EQ(sizes.size(), (big.size() + 65512) / 65513);
  });
}

TEST(BridgeTest, BrowserMessageInWebSocketFragmentsArrivesAsOneMessage) {
  asio::io_context io;
  FakeBrowser browser(io);
  const std::string head = bytes_of(100, 'h'), body = bytes_of(70000, 'b'), tail = bytes_of(10, 't');
  browser.start(sends_then_waits({&head, &body, &tail}));
  BridgeRig rig(io, browser.port());
  run_test(io, [&]() -> asio::awaitable<void> {
    std::vector<std::size_t> sizes;
    EXPECT_EQ(co_await rig.next_message(&sizes), head + body + tail);
    // The three fragments add up to 70110 bytes, so the frames hold 65513 and 4597. The browser's
    // own cuts at 100 and 70100 leave no trace.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65513, 70110 - 65513}));
  });
}

TEST(BridgeTest, BrowserMessageEndingOnAFrameBoundaryGetsNoEmptyFrame) {
  // Case: the WebSocket fragments the browser sends one message in. An empty
  // final fragment tells the end only after the full frame's bytes are in.
  const std::string full = bytes_of(kMaxFramePayload, 'f'), empty;
  const std::string head = bytes_of(100, 'h'), rest = bytes_of(kMaxFramePayload - 100, 'r');
  const std::string twice = bytes_of(2 * kMaxFramePayload, 't');
  // Where the bridge's first, small frame buffer ends and it grows.
  const std::string page = bytes_of(4096, 'p'), page_and_byte = bytes_of(4097, 'q');
  struct Case {
    const char* name;
    std::vector<const std::string*> fragments;
    // The payload sizes expected for the message. An extra empty frame would show up as a trailing
    // 0. The last case, for example, joins 4096 and 4097 bytes into one frame of 8193.
    std::vector<std::size_t> frames;
  } cases[] = {
      {"one fragment", {&full}, {kMaxFramePayload}},
      {"empty final fragment", {&full, &empty}, {kMaxFramePayload}},
      {"split, then empty final fragment", {&head, &rest, &empty}, {kMaxFramePayload}},
      {"two frames' worth", {&twice}, {kMaxFramePayload, kMaxFramePayload}},
      {"two frames' worth, empty final fragment", {&full, &full, &empty}, {kMaxFramePayload, kMaxFramePayload}},
      {"a page", {&page}, {4096}},
      {"a page, empty final fragment", {&page, &empty}, {4096}},
      {"a page and a byte", {&page_and_byte}, {4097}},
      {"a page, then a byte", {&page, &page_and_byte}, {4096 + 4097}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeBrowser browser(io);
    // The message, then a small one: what was read ahead belongs to no message.
    browser.start([&c](BrowserSocket& ws) -> asio::awaitable<void> {
      ws.text(true);
      for (std::size_t i = 0; i < c.fragments.size(); ++i)
        co_await ws.async_write_some(i + 1 == c.fragments.size(), asio::buffer(*c.fragments[i]), asio::use_awaitable);
      co_await ws.async_write(asio::buffer(std::string("next")), asio::use_awaitable);
      beast::flat_buffer buffer;
      (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    });
    BridgeRig rig(io, browser.port());
    run_test(io, [&]() -> asio::awaitable<void> {
      std::string whole;
      for (const std::string* f : c.fragments) whole += *f;
      std::vector<std::size_t> sizes;
      EXPECT_TRUE(co_await rig.next_message(&sizes) == whole);
      EXPECT_EQ(sizes, c.frames);
      sizes.clear();
      // The second message must arrive alone and in one frame of 4 bytes, which shows that bytes
      // read ahead were neither lost nor added to the message before.
      EXPECT_EQ(co_await rig.next_message(&sizes), "next");
      EXPECT_EQ(sizes, std::vector<std::size_t>{4});
    });
  }
}

TEST(BridgeTest, OversizedBrowserMessageEndsStreamWithoutFinishingIt) {
  asio::io_context io;
  FakeBrowser browser(io);
  // One byte over 64 MiB, so a limit check that is off by one would let the message through.
  const std::string huge = bytes_of(64 * 1024 * 1024 + 1, 'x');
  browser.start(sends_then_waits({&huge}));
  BridgeRig rig(io, browser.port());
  run_test(io, [&]() -> asio::awaitable<void> {
    // Whatever part went ahead never carries FIN; the stream then ends with CLOSE.
    std::size_t forwarded = 0;
    for (;;) {
      Frame f = co_await rig.next_frame();
      if (f.kind == FrameKind::close) break;
      EXPECT_EQ(f.kind, FrameKind::data);
      EXPECT_FALSE(f.fin());
      forwarded += f.payload.size();
      // Leaves after a wrong frame has been recorded, since a CLOSE may not follow and the loop
      // would go on waiting.
      if (f.kind != FrameKind::data || f.fin()) co_return;
    }
    // Forwarding nothing is allowed too; the bound just says that the byte over the limit does not
    // go out.
    EXPECT_LE(forwarded, huge.size() - 1);
    auto notice = co_await rig.ended.recv();
    EXPECT_TRUE(notice.has_value());
  });
}

// A client message counts against the session's bound until the browser has
// it, not only while it waits in the queue: a browser slow to read would
// otherwise let every stream hold one message of up to 64 MiB uncounted.
// Here the browser reads the first bytes of a large message and then stops:
// the bridge is writing it, and it still counts with the message queued
// behind it. Once the browser reads on, both are written and nothing counts.
TEST(BridgeTest, AMessageCountsUntilTheBrowserHasIt) {
  constexpr std::size_t kLarge = 32 * 1024 * 1024;  // well past what socket buffers take
  asio::io_context io;
  FakeBrowser browser(io);
  auto gate = make_queue<bool>(io.get_executor(), 1);
  auto first_bytes = make_queue<bool>(io.get_executor(), 1);
  std::size_t received = 0;
  bool saw_marker = false;
  browser.start([&](BrowserSocket& ws) -> asio::awaitable<void> {
    std::vector<char> buffer(64 * 1024);
    auto read_some = [&]() -> asio::awaitable<bool> {
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      received += n;
      co_return !ec;
    };
    if (!co_await read_some()) co_return;
    (void)first_bytes.sender.try_send(true);
    (void)co_await gate.receiver.recv();
    while (!ws.is_message_done())
      if (!co_await read_some()) co_return;
    beast::flat_buffer marker;
    auto [ec, n] = co_await ws.async_read(marker, asio::as_tuple(asio::use_awaitable));
    saw_marker = !ec && beast::buffers_to_string(marker.data()) == "marker";
    (void)co_await ws.async_read(marker, asio::as_tuple(asio::use_awaitable));  // until the bridge closes
  });
  BridgeRig rig(io, browser.port());
  auto totals = std::make_shared<HeldTotals>();
  run_test(io, [&]() -> asio::awaitable<void> {
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy(std::string(kLarge, 'x')), totals));
    co_await rig.to_bridge.send(HeldMessage(Bytes::copy("marker"), totals));
    (void)co_await first_bytes.receiver.recv();
    EXPECT_EQ(totals->messages.load(), 2u);
    EXPECT_EQ(totals->bytes.load(), kLarge + 6);
    EXPECT_LT(received, kLarge);
    (void)gate.sender.try_send(true);
    rig.to_bridge.reset();  // the client closes the stream: the bridge ends once both are written
    (void)co_await rig.ended.recv();
    EXPECT_EQ(totals->messages.load(), 0u);
    EXPECT_EQ(totals->bytes.load(), 0u);
  });
  EXPECT_EQ(received, kLarge);
  EXPECT_TRUE(saw_marker);
}
