// The coalescing write layer on loopback TCP: writes complete before they
// are sent, yet nothing is lost, reordered or held without bound.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/bytes.hpp"
#include "net/coalescing_stream.hpp"
#include "support/in_passes.hpp"
#include "support/pattern.hpp"
#include "support/tcp_segments.hpp"
#include "support/test_servers.hpp"

namespace kiv {
namespace {

using namespace kiv::test;
using namespace boost::asio::experimental::awaitable_operators;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Pair {
  CoalescingStream writer;
  tcp::socket reader;
};

// The writing end wrapped, the reading end plain.
asio::awaitable<Pair> connected_pair() {
  auto [client, server] = co_await loopback_sockets();
  co_return Pair{CoalescingStream(boost::beast::tcp_stream(std::move(client))), std::move(server)};
}

TEST(CoalescingStream, BurstsOfAnySizeArriveWholeAndInOrder) {
  IoRunner runner;
  // Small writes that coalesce, and writes larger than the buffer that have
  // to be taken in parts.
  for (std::size_t size : {1u, 100u, 70000u, 3u * 1024 * 1024}) {
    const bool ok = runner.run([size]() -> asio::awaitable<bool> {
      auto [writer, reader] = co_await connected_pair();
      std::string expected;
      for (std::size_t i = 0; i < 10; ++i) expected += pattern(size, i);
      auto write_all = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < 10; ++i) {
          auto piece = asio::buffer(expected.data() + i * size, size);
          co_await asio::async_write(writer, piece, asio::use_awaitable);
        }
      };
      std::string got(expected.size(), '\0');
      auto read_all = [&]() -> asio::awaitable<void> {
        co_await asio::async_read(reader, asio::buffer(got), asio::use_awaitable);
      };
      co_await (write_all() && read_all());
      co_return got == expected;
    }());
    EXPECT_TRUE(ok) << "write size " << size;
  }
}

// The reading end wrapped, the writing end plain.
asio::awaitable<std::pair<tcp::socket, CoalescingStream>> reading_pair() {
  auto [client, server] = co_await loopback_sockets();
  co_return std::pair{std::move(client), CoalescingStream(boost::beast::tcp_stream(std::move(server)))};
}

TEST(CoalescingStreamReads, WaitingReadCanBeCancelled) {
  // After a read that filled its buffer, the next one finds nothing waiting:
  // it must give way to a cancellation and lose nothing that comes later.
  IoRunner runner;
  struct Outcome {
    boost::system::error_code waited;
    bool later_arrived = false;
  };
  const Outcome out = runner.run([]() -> asio::awaitable<Outcome> {
    auto [writer, reader] = co_await reading_pair();
    Outcome o;
    char piece[1536];
    co_await asio::async_write(writer, asio::buffer(pattern(sizeof piece, 1)), asio::use_awaitable);
    auto [ec1, n1] = co_await reader.async_read_some(asio::buffer(piece), tuple);
    if (ec1 || n1 != sizeof piece) co_return o;
    asio::cancellation_signal cancel;
    bool done = false;
    reader.async_read_some(asio::buffer(piece),
                           asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec, std::size_t) {
                             o.waited = ec;
                             done = true;
                           }));
    cancel.emit(asio::cancellation_type::all);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100 && !done; ++i) co_await asio::post(ex, asio::use_awaitable);
    const std::string later = pattern(100, 2);
    co_await asio::async_write(writer, asio::buffer(later), asio::use_awaitable);
    auto [ec2, n2] = co_await reader.async_read_some(asio::buffer(piece), tuple);
    o.later_arrived = !ec2 && std::string(piece, n2) == later;
    co_return o;
  }());
  EXPECT_EQ(out.waited, asio::error::operation_aborted);
  EXPECT_TRUE(out.later_arrived);
}

TEST(CoalescingStream, StalledPeerHoldsBackWritesWhichCanBeCancelled) {
  IoRunner runner;
  auto [accepted, cancelled] = runner.run([]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto [writer, reader] = co_await connected_pair();
    auto ex = co_await asio::this_coro::executor;
    const std::string chunk(1024 * 1024, 'x');
    std::size_t accepted = 0;
    // The reader never reads: after the kernel's buffers and the layer's own
    // fill up, a write must stay pending instead of buffering more.
    for (;;) {
      asio::steady_timer patience(ex, std::chrono::milliseconds(300));
      auto write = asio::async_write(writer, asio::buffer(chunk), tuple);
      auto outcome = co_await (std::move(write) || patience.async_wait(asio::use_awaitable));
      if (outcome.index() == 0) {
        auto [ec, n] = std::get<0>(outcome);
        if (ec) co_return std::pair{accepted, false};
        accepted += n;
        if (accepted > std::size_t{256} * 1024 * 1024) co_return std::pair{accepted, false};
        continue;
      }
      // The race cancelled the stuck write; it must have ended, with nothing more taken.
      co_return std::pair{accepted, true};
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(accepted, std::size_t{64} * 1024 * 1024);
}

// A writer that adds in place (write_now) waits for room: not while the
// send in flight is stuck behind a peer that does not read, and once the
// peer reads and what waited has gone to the socket.
TEST(CoalescingStream, RoomComesOnceWhatWaitedGoesToTheSocket) {
  IoRunner runner;
  struct Outcome {
    bool no_room_while_stuck = false;
    bool intact = false;
    bool room_after_reading = false;
  };
  const Outcome out = runner.run([]() -> asio::awaitable<Outcome> {
    auto [writer, reader] = co_await connected_pair();
    auto ex = co_await asio::this_coro::executor;
    auto add = [&](const std::string& bytes) {
      return writer.write_now([&](GrowableBytes& to) {
        to.append(as_bytes(bytes));
      });
    };
    // More than the kernel's buffers take: the send it starts stays in flight.
    const std::string first = pattern(32 * 1024 * 1024, 1);
    const std::string second = pattern(kCoalesceLimit + 1, 2);
    Outcome o;
    if (!add(first)) co_return o;
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (!add(second)) co_return o;
    bool room = false;
    writer.async_wait_room([&](boost::system::error_code ec) { room = !ec; });
    for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
    o.no_room_while_stuck = !room;
    std::string got(first.size() + second.size(), '\0');
    co_await asio::async_read(reader, asio::buffer(got), asio::use_awaitable);
    o.intact = got == first + second;
    for (int i = 0; i < 200 && !room; ++i) co_await asio::post(ex, asio::use_awaitable);
    o.room_after_reading = room;
    co_return o;
  }());
  EXPECT_TRUE(out.no_room_while_stuck);
  EXPECT_TRUE(out.intact);
  EXPECT_TRUE(out.room_after_reading);
}

TEST(CoalescingStream, SendFailureFailsLaterWrites) {
  IoRunner runner;
  const bool failed = runner.run([]() -> asio::awaitable<bool> {
    auto [writer, reader] = co_await connected_pair();
    reader.close();
    const std::string chunk(64 * 1024, 'x');
    // The first writes may be taken before the reset is noticed; within a
    // bounded number of writes one must fail.
    for (int i = 0; i < 1000; ++i) {
      auto [ec, n] = co_await asio::async_write(writer, asio::buffer(chunk), tuple);
      if (ec) co_return true;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
  }());
  EXPECT_TRUE(failed);
}

// A WebSocket that writes a burst and closes right away: the close handshake
// waits until the burst is sent, so the peer reads every message, then the close.
TEST(CoalescingStream, WebSocketCloseComesAfterEveryWrittenMessage) {
  IoRunner runner;
  const std::string log = runner.run([]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await loopback_sockets();
    auto serve = [&]() -> asio::awaitable<std::string> {
      websocket::stream<tcp::socket> ws(std::move(server));
      co_await ws.async_accept(asio::use_awaitable);
      std::string seen;
      for (;;) {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, tuple);
        if (ec == websocket::error::closed) co_return seen + "closed";
        if (ec) co_return seen + "error " + ec.message();
        seen += std::to_string(n) + " ";
      }
    };
    auto talk = [&]() -> asio::awaitable<void> {
      websocket::stream<CoalescingStream> ws(boost::beast::tcp_stream(std::move(client)));
      co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      for (std::size_t size : {5u, 70000u, 5u, 300000u, 5u}) {
        std::string payload(size, 'm');
        co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
      }
      co_await ws.async_close(websocket::close_code::normal, tuple);
    };
    std::string seen = co_await (serve() && talk());
    co_return seen;
  }());
  EXPECT_EQ(log, "5 70000 5 300000 5 closed");
}

// The other way round: the peer closes while a large message is still on its
// way, and the answering close frame, the last thing written before the
// connection is shut down, still arrives behind it.
TEST(CoalescingStream, AnsweredCloseArrivesBeforeShutdown) {
  IoRunner runner;
  const std::string log = runner.run([]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await loopback_sockets();
    auto serve = [&]() -> asio::awaitable<void> {
      websocket::stream<CoalescingStream> ws(boost::beast::tcp_stream(std::move(server)));
      co_await ws.async_accept(asio::use_awaitable);
      std::string first(5, 'm');
      co_await ws.async_write(asio::buffer(first), asio::use_awaitable);
      std::string large(4 * 1024 * 1024, 'm');
      auto write_large = [&]() -> asio::awaitable<void> {
        co_await ws.async_write(asio::buffer(large), tuple);
      };
      auto read_close = [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, tuple);  // answers the close and shuts down
      };
      co_await (write_large() && read_close());
    };
    auto talk = [&]() -> asio::awaitable<std::string> {
      websocket::stream<tcp::socket> ws(std::move(client));
      co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, tuple);
      if (ec) co_return "error " + ec.message();
      // Closing reads (and drops) the rest of the large message first.
      auto [cec] = co_await ws.async_close(websocket::close_code::normal, tuple);
      co_return std::to_string(n) + (cec ? " close failed: " + cec.message() : " closed");
    };
    std::string seen = co_await (serve() && talk());
    co_return seen;
  }());
  EXPECT_EQ(log, "5 closed");
}

// Many messages written by one task in one pass: one send, one segment on
// the wire, every byte in order.
TEST(CoalescingStreamInPasses, WritesOfOnePassLeaveInOneSegment) {
  auto [segments, intact] = run_in_passes([]() -> asio::awaitable<std::pair<std::uint64_t, bool>> {
    auto [writer, reader] = co_await connected_pair();
    auto& socket = writer.next_layer().socket();
    socket.set_option(tcp::no_delay(true));  // else the kernel would merge the sends itself
    const auto before = test::tcp_segments_sent(socket.native_handle());
    std::string expected;
    for (std::size_t i = 0; i < 50; ++i) {
      std::string message = pattern(100, i);
      expected += message;
      co_await asio::async_write(writer, asio::buffer(message), asio::use_awaitable);
    }
    std::string got(expected.size(), '\0');
    co_await asio::async_read(reader, asio::buffer(got), asio::use_awaitable);
    co_return std::pair{test::tcp_segments_sent(socket.native_handle()) - before, got == expected};
  }());
  EXPECT_TRUE(intact);
  EXPECT_EQ(segments, 1u);
}

// asio's write hands a large message over in pieces of at most 64 KiB; the
// send the first piece starts waits for the rest, so the message takes no
// more segments than its size needs (with a send per piece, the last piece
// would make a small segment of its own).
TEST(CoalescingStreamInPasses, LargeWriteLeavesInOneSend) {
  auto [segments, fewest] = run_in_passes([]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    auto [writer, reader] = co_await connected_pair();
    auto& socket = writer.next_layer().socket();
    socket.set_option(tcp::no_delay(true));
    // First open the peer's receive window, which starts smaller than the message.
    std::string warm_up = pattern(1024 * 1024, 4);
    co_await asio::async_write(writer, asio::buffer(warm_up), asio::use_awaitable);
    co_await asio::async_read(reader, asio::buffer(warm_up), asio::use_awaitable);
    const auto before = test::tcp_segments_sent(socket.native_handle());
    const std::string message = pattern(64 * 1024 + 10, 5);
    co_await asio::async_write(writer, asio::buffer(message), asio::use_awaitable);
    std::string got(message.size(), '\0');
    co_await asio::async_read(reader, asio::buffer(got), asio::use_awaitable);
    const std::uint64_t mss = test::tcp_send_mss(socket.native_handle());
    co_return std::pair{got == message ? test::tcp_segments_sent(socket.native_handle()) - before : 0,
                        (message.size() + mss - 1) / mss};
  }());
  EXPECT_GT(segments, 0u) << "the message arrived damaged";
  EXPECT_LE(segments, fewest);
}

// A loop that always has another handler ready still ends its passes, so
// what was written goes out.
TEST(CoalescingStreamInPasses, BusyLoopStillSends) {
  const bool arrived = run_in_passes([]() -> asio::awaitable<bool> {
    auto [writer, reader] = co_await connected_pair();
    auto spinning = co_await keep_loop_busy();
    const std::string message = pattern(100, 1);
    co_await asio::async_write(writer, asio::buffer(message), asio::use_awaitable);
    std::string got(message.size(), '\0');
    co_await asio::async_read(reader, asio::buffer(got), asio::use_awaitable);
    *spinning = false;
    co_return got == message;
  }());
  EXPECT_TRUE(arrived);
}

// A stream closed right after a write, within the same pass (a last
// command, say), still sends what was written, then the end.
TEST(CoalescingStreamInPasses, WriteThenCloseStillSends) {
  const std::string got = run_in_passes([]() -> asio::awaitable<std::string> {
    auto [writer, reader] = co_await connected_pair();
    const std::string message = pattern(100, 3);
    {
      CoalescingStream closing = std::move(writer);
      co_await asio::async_write(closing, asio::buffer(message), asio::use_awaitable);
    }
    std::string got;
    for (;;) {
      char chunk[256];
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk), tuple);
      got.append(chunk, n);
      if (ec == asio::error::eof) co_return got == message ? "message, then the end" : "got " + got;
      if (ec) co_return "error " + ec.message();
    }
  }());
  EXPECT_EQ(got, "message, then the end");
}

}  // namespace
}  // namespace kiv
