// The client's streams over a session, against a loopback stand-in for the
// relay that also plays the host.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/noise.hpp"
#include "session/client_session.hpp"
#include "session/client_streams.hpp"
#include "session/frame.hpp"
#include "support/ws_test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace kiv;
using namespace asio::experimental::awaitable_operators;
using kiv::test::ServerSocket;

namespace {

struct FakeHost {
  KeyPair host_keys = *generate_keypair();
  KeyPair client_keys = *generate_keypair();
  int opens = 0;            // streams the client opens before the host sends
  std::size_t backlog = 0;  // then sent on stream 1, followed by "marker" on stream 2
  std::vector<std::uint32_t> closes;  // streams the client sent CLOSE for, in order
  bool answer_first_close = false;    // with "after" on stream 2
  std::optional<websocket::close_reason> close_seen;
  std::vector<std::pair<std::uint32_t, std::string>> messages;  // whole messages the client sent
  std::string partial;                                          // of the message under way
};

asio::awaitable<void> send_frame(ServerSocket& ws, noise::NoiseSession& noise, Bytes frame) {
  auto message = noise.sender.encrypt(frame.span());
  EXPECT_TRUE(message.has_value());
  if (message) co_await kiv::test::send_binary(ws, message->span());
}

asio::awaitable<void> send_data(ServerSocket& ws, noise::NoiseSession& noise, std::uint32_t stream, std::string text) {
  Bytes data = encode_frame(static_cast<std::uint8_t>(FrameKind::data), stream, kFlagFin, as_bytes(text));
  co_await send_frame(ws, noise, std::move(data));
}

// The next frame from the client, or the error that ended the connection.
asio::awaitable<Result<Frame>> read_frame(ServerSocket& ws, noise::NoiseSession& noise,
                                          boost::system::error_code* ended = nullptr) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    if (ended) *ended = ec;
    co_return make_error("connection ended: {}", ec.message());
  }
  Bytes message = Bytes::copy(beast::buffers_to_string(buffer.data()));
  KIV_CO_TRY(Bytes plaintext, noise.receiver.decrypt(message.span()));
  co_return decode_frame(plaintext);
}

// "ready", the responder's handshake and VERSION; once the client has opened
// its streams, the backlog; then reading frames, noting CLOSEs, until the
// client ends the connection.
asio::awaitable<void> play_host(ServerSocket& ws, FakeHost& host) {
  co_await kiv::test::send_text(ws, "ready");
  auto channel = kiv::test::server_channel(ws);
  auto noise = co_await noise::handshake(channel, host.host_keys.private_key, host.client_keys.public_key, false);
  if (!noise) {
    ADD_FAILURE() << noise.error().chain();
    co_return;
  }
  Bytes version = encode_frame(static_cast<std::uint8_t>(FrameKind::version), 0, 0, as_bytes("{}"));
  co_await send_frame(ws, *noise, std::move(version));
  // Data for a stream the client has not opened yet would be dropped.
  for (int opens = 0; opens < host.opens;) {
    auto frame = co_await read_frame(ws, *noise);
    if (!frame) co_return;
    if (frame->kind == FrameKind::open) ++opens;
  }
  if (host.opens > 0) {
    for (std::size_t i = 0; i < host.backlog; ++i) co_await send_data(ws, *noise, 1, std::to_string(i));
    co_await send_data(ws, *noise, 2, "marker");
  }
  boost::system::error_code ended;
  for (;;) {
    auto frame = co_await read_frame(ws, *noise, &ended);
    if (!frame) break;
    if (frame->kind == FrameKind::data) {
      host.partial += frame->payload.str();
      if (frame->fin()) host.messages.emplace_back(frame->stream_id, std::exchange(host.partial, {}));
    }
    if (frame->kind != FrameKind::close) continue;
    host.closes.push_back(frame->stream_id);
    if (host.answer_first_close && host.closes.size() == 1) co_await send_data(ws, *noise, 2, "after");
  }
  if (ended == websocket::error::closed) host.close_seen = ws.reason();
}

// Runs handlers until `done()` holds. False when it does not within the
// bound, or when nothing at all happens for a while (a task that hangs).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done())
    if (std::chrono::steady_clock::now() >= until || io.run_one_for(std::chrono::seconds(10)) == 0) return false;
  return true;
}

struct Rig {
  asio::io_context io;
  kiv::test::WsTestServer relay{io};
  FakeHost host;
  HostTarget target;
  // The session keeps a reference to its scope until it ends.
  const log::Scope scope{"kiv_client::session"};

  explicit Rig(int opens, std::size_t backlog) {
    host.opens = opens;
    host.backlog = backlog;
    relay.start([this](int, ServerSocket& ws) { return play_host(ws, host); });
    target = {relay.base_url(), "streams", host.client_keys.private_key, host.host_keys.public_key, std::nullopt};
  }

  // Runs a session raced against `stop` (ended by dropping stop.sender); true
  // once it is connected.
  bool start_session(ClientStreamLimits limits = {}) {
    asio::co_spawn(
        io,
        [this, limits]() -> asio::awaitable<void> {
          auto session = run_client_session(
              target, [this](std::shared_ptr<const RemoteLink> l) { link = std::move(l); }, TunnelTimings{}, scope,
              limits);
          auto stopped = stop.receiver.recv();
          auto outcome = co_await (std::move(session) || std::move(stopped));
          stop_won = outcome.index() == 1;
        },
        asio::detached);
    return run_until(io, [&] { return link != nullptr; });
  }

  // Opens `n` streams in order, then runs `then` (in the same task).
  void open_streams(int n, std::function<asio::awaitable<void>()> then) {
    asio::co_spawn(
        io,
        [this, n, then]() -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            std::string path = "/devtools/browser/kiv";
            auto opened = co_await link->open_stream(std::move(path));
            EXPECT_TRUE(opened.has_value());
            if (!opened) co_return;
            streams.push_back(std::move(*opened));
          }
          co_await then();
        },
        asio::detached);
  }

  // Everything left on stream i, in order, until its end; false when it does not end.
  bool drain(std::size_t i, std::vector<std::string>& got) {
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto message = co_await streams[i].receive();
            if (!message) break;
            got.push_back(message->str());
          }
          ended = true;
        },
        asio::detached);
    return run_until(io, [&] { return ended; });
  }

  Queue<bool> stop = make_queue<bool>(io.get_executor(), 1);
  std::shared_ptr<const RemoteLink> link;
  std::optional<bool> stop_won;
  std::vector<RemoteStream> streams;
};

std::vector<std::string> numbers(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace

// A caller ends a session on purpose by racing it against a stop signal,
// which cancels it. Its streams end after the messages already handed to
// them, and once the caller lets go of them the relay gets a close frame.
TEST(ClientStreamsTest, StoppedSessionEndsItsStreamsAndSaysGoodbye) {
  for (std::size_t backlog : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(backlog);
    Rig rig(2, backlog);
    ASSERT_TRUE(rig.start_session());

    bool marker = false;
    rig.open_streams(2, [&]() -> asio::awaitable<void> {
      // Frames are handed on in order: the backlog is on stream 1 now.
      auto got = co_await rig.streams[1].receive();
      marker = got && got->str() == "marker";
    });
    ASSERT_TRUE(run_until(rig.io, [&] { return marker; }));

    rig.stop.sender.reset();
    ASSERT_TRUE(run_until(rig.io, [&] { return rig.stop_won.has_value(); }));
    EXPECT_TRUE(*rig.stop_won);

    std::vector<std::string> got[2];
    EXPECT_TRUE(rig.drain(0, got[0]));
    EXPECT_TRUE(rig.drain(1, got[1]));
    EXPECT_EQ(got[0], numbers(backlog));
    EXPECT_TRUE(got[1].empty());

    rig.streams.clear();
    EXPECT_TRUE(run_until(rig.io, [&] { return rig.host.close_seen.has_value(); }));
    if (rig.host.close_seen) {
      EXPECT_EQ(rig.host.close_seen->code, websocket::close_code::none);
    }
  }
}

// The hot loops' calls that do not wait give what the awaited ones would:
// messages in order, nothing rather than the end (receive() still reports
// it), and a message they cannot take whole at once stays with the caller.
TEST(ClientStreamsTest, TriesWithoutWaitingAgreeWithTheAwaitedCalls) {
  Rig rig(2, 3);
  ASSERT_TRUE(rig.start_session());
  const std::string big(kMaxFramePayload + 1000, 'b');  // two DATA frames
  std::vector<std::string> tried;
  std::optional<bool> small_went, big_went, late_went;
  std::size_t big_left = 0, late_left = 0;
  bool done = false;
  rig.open_streams(2, [&]() -> asio::awaitable<void> {
    auto marker = co_await rig.streams[1].receive();
    EXPECT_TRUE(marker && marker->str() == "marker");
    RemoteStream& first = rig.streams[0];
    while (auto message = first.try_receive()) tried.push_back(message->str());

    Bytes small = Bytes::copy("small");
    small_went = first.try_send(small);
    Bytes whole = Bytes::copy(big);
    big_went = first.try_send(whole);
    big_left = whole.size();
    EXPECT_TRUE(co_await first.send(std::move(whole)));

    co_await first.close();
    Bytes late = Bytes::copy("late");
    late_went = first.try_send(late);
    late_left = late.size();
    done = true;
  });
  ASSERT_TRUE(run_until(rig.io, [&] { return done; }));
  EXPECT_EQ(tried, numbers(3));
  EXPECT_EQ(small_went, true);
  EXPECT_EQ(big_went, false);
  EXPECT_EQ(big_left, big.size());
  EXPECT_EQ(late_went, false);
  EXPECT_EQ(late_left, 4u);
  ASSERT_TRUE(run_until(rig.io, [&] { return rig.host.closes.size() == 1; }));
  const std::vector<std::pair<std::uint32_t, std::string>> sent{{1, "small"}, {1, big}};
  EXPECT_EQ(rig.host.messages, sent);

  // Ended: nothing to try, and the awaited receive reports the end.
  rig.stop.sender.reset();
  ASSERT_TRUE(run_until(rig.io, [&] { return rig.stop_won.has_value(); }));
  EXPECT_FALSE(rig.streams[1].try_receive().has_value());
  std::vector<std::string> rest;
  EXPECT_TRUE(rig.drain(1, rest));
  EXPECT_TRUE(rest.empty());
}

// Cancelled while it is busy rather than waiting for the host (here: at the
// moment it connects), the session still ends as a status, not an exception,
// and still says goodbye to the relay.
TEST(ClientStreamsTest, CancelledWhileBusyEndsWithAStatus) {
  Rig rig(0, 0);
  asio::cancellation_signal cancel;
  std::shared_ptr<const RemoteLink> link;
  std::optional<Status> outcome;
  bool threw = false;
  asio::co_spawn(rig.io,
                 run_client_session(
                     rig.target,
                     [&](std::shared_ptr<const RemoteLink> l) {
                       link = std::move(l);
                       cancel.emit(asio::cancellation_type::terminal);
                     },
                     TunnelTimings{}, rig.scope),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status s) {
                   threw = e != nullptr;
                   outcome = std::move(s);
                 }));
  ASSERT_TRUE(run_until(rig.io, [&] { return outcome.has_value(); }));
  EXPECT_FALSE(threw);
  ASSERT_NE(link, nullptr);

  std::optional<Result<RemoteStream>> opened;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        std::string path = "/devtools/browser/kiv";
        opened = co_await link->open_stream(std::move(path));
      },
      asio::detached);
  ASSERT_TRUE(run_until(rig.io, [&] { return opened.has_value(); }));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().chain(), "not connected to the host");

  EXPECT_TRUE(run_until(rig.io, [&] { return rig.host.close_seen.has_value(); }));
  if (rig.host.close_seen) {
    EXPECT_EQ(rig.host.close_seen->code, websocket::close_code::none);
  }
}

// A local reader that stops taking messages costs only its own stream. Once
// the stream holds what its bounds allow, the next message closes it: a
// warning, a CLOSE to the host (one, even when the reader closes later too),
// and the session goes on reading, so the other stream still gets "marker"
// and the host's answer to the CLOSE. The stalled reader then gets exactly
// what was held, and the end.
TEST(ClientStreamsTest, StalledReaderCostsOnlyItsOwnStream) {
  struct Case {
    const char* name;
    ClientStreamLimits limits;
    std::size_t kept;  // of the backlog "0", "1", … on stream 1; one byte each
  };
  const Case cases[] = {
      {"message bound", {8, 1 << 20}, 8},
      {"byte bound", {100, 10}, 10},
      {"one message always fits", {100, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::CapturedLines lines;
    Rig rig(2, 30);
    rig.host.answer_first_close = true;
    ASSERT_TRUE(rig.start_session(c.limits));

    std::vector<std::string> other;
    rig.open_streams(2, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto got = co_await rig.streams[1].receive();
        if (!got) co_return;
        other.push_back(got->str());
      }
    });
    ASSERT_TRUE(run_until(rig.io, [&] { return other.size() == 2; }));
    EXPECT_EQ(other, (std::vector<std::string>{"marker", "after"}));
    EXPECT_EQ(rig.host.closes, std::vector<std::uint32_t>{1});
    EXPECT_TRUE(lines.has(fmt::format(
        "local reader is not keeping up ({} messages, {} bytes waiting); closing stream stream=1", c.kept, c.kept)));

    std::optional<Status> sent;
    asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<void> {
          Bytes late = Bytes::copy("late");
          sent = co_await rig.streams[0].send(std::move(late));
        },
        asio::detached);
    ASSERT_TRUE(run_until(rig.io, [&] { return sent.has_value(); }));
    EXPECT_FALSE(*sent);

    std::vector<std::string> held;
    EXPECT_TRUE(rig.drain(0, held));
    EXPECT_EQ(held, numbers(c.kept));

    bool closed = false;
    asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<void> {
          co_await rig.streams[0].close();
          closed = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(rig.io, [&] { return closed; }));
    rig.stop.sender.reset();
    rig.streams.clear();
    ASSERT_TRUE(run_until(rig.io, [&] { return rig.host.close_seen.has_value(); }));
    EXPECT_EQ(rig.host.closes, std::vector<std::uint32_t>{1});
  }
}

namespace {

// "ready", the responder's handshake and the VERSION frame "{}": what a
// host says before anything else. The session, or nothing when the
// handshake failed.
asio::awaitable<std::optional<noise::NoiseSession>> greet(ServerSocket& ws, FakeHost& host) {
  co_await kiv::test::send_text(ws, "ready");
  auto channel = kiv::test::server_channel(ws);
  auto noise = co_await noise::handshake(channel, host.host_keys.private_key, host.client_keys.public_key, false);
  if (!noise) co_return std::nullopt;
  // Named locals around co_await: GCC 12 mishandles temporaries there.
  Bytes version = encode_frame(static_cast<std::uint8_t>(FrameKind::version), 0, 0, as_bytes("{}"));
  co_await send_frame(ws, *noise, std::move(version));
  co_return std::move(*noise);
}

// Connects a session to `relay` as `host`'s client and hands it to `use`:
// what `use` made of it, or why there was no session; nothing when that
// did not come within the bounds of run_until.
std::optional<std::string> with_session(asio::io_context& io, kiv::test::WsTestServer& relay, FakeHost& host,
                                        std::function<asio::awaitable<std::string>(ClientSession&)> use) {
  std::optional<std::string> outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const std::string url = relay.base_url();
    auto session = co_await connect_client_session(url, "session", host.client_keys.private_key,
                                                   host.host_keys.public_key, std::nullopt);
    if (!session) {
      outcome = session.error().chain();
      co_return;
    }
    outcome = co_await use(*session);
    session->close();
  }, asio::detached);
  if (!run_until(io, [&] { return outcome.has_value(); })) return std::nullopt;
  return outcome;
}

}  // namespace

// After a local close the host may stop half-way through a message: what it
// already sent for that stream must not stay held for the rest of the session.
TEST(ClientStreamsTest, DataForAStreamNoLongerWantedIsNotKept) {
  asio::io_context io;
  kiv::test::WsTestServer relay{io};
  FakeHost host;
  relay.start([&](int, ServerSocket& ws) -> asio::awaitable<void> {
    auto noise = co_await greet(ws, host);
    if (!noise) co_return;
    // Two fragments of a message on stream 5 that never ends, then a whole one on stream 7.
    for (int i = 0; i < 2; ++i) {
      Bytes fragment = encode_frame(static_cast<std::uint8_t>(FrameKind::data), 5, 0, as_bytes(std::string(1000, 'x')));
      co_await send_frame(ws, *noise, std::move(fragment));
    }
    co_await send_data(ws, *noise, 7, "whole");
    (void)co_await kiv::test::read_until_end(ws);
  });
  auto outcome = with_session(io, relay, host, [](ClientSession& session) -> asio::awaitable<std::string> {
    session.set_stream_filter([](std::uint32_t id) { return id != 5; });
    auto event = co_await session.next_event();
    co_return event ? fmt::format("{} {} held {}", event->stream_id, event->message.str(), session.partial_bytes())
                    : event.error().chain();
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "7 whole held 0");
}

// The client counts what messages hold as the host's side does: a partial
// message at its buffer's capacity (three fragments of 1000 bytes have room
// for 4000), and a whole one put together from many fragments, past the
// move to a mapping of its own, at exactly its size.
TEST(ClientStreamsTest, MessagesCountAsTheStorageTheyHold) {
  constexpr std::size_t kLarge = 3 * 1024 * 1024 / 2;
  asio::io_context io;
  kiv::test::WsTestServer relay{io};
  FakeHost host;
  relay.start([&](int, ServerSocket& ws) -> asio::awaitable<void> {
    auto noise = co_await greet(ws, host);
    if (!noise) co_return;
    for (int i = 0; i < 3; ++i) {
      Bytes fragment = encode_frame(static_cast<std::uint8_t>(FrameKind::data), 5, 0, as_bytes(std::string(1000, 'p')));
      co_await send_frame(ws, *noise, std::move(fragment));
    }
    const std::string large(kLarge, 'w');
    for (std::size_t at = 0; at < large.size(); at += kMaxFramePayload) {
      const std::size_t n = std::min(kMaxFramePayload, large.size() - at);
      const std::uint8_t flags = at + n == large.size() ? kFlagFin : 0;
      Bytes fragment = encode_frame(static_cast<std::uint8_t>(FrameKind::data), 7, flags,
                                    as_bytes(std::string_view(large).substr(at, n)));
      co_await send_frame(ws, *noise, std::move(fragment));
    }
    (void)co_await kiv::test::read_until_end(ws);
  });
  auto outcome = with_session(io, relay, host, [](ClientSession& session) -> asio::awaitable<std::string> {
    auto event = co_await session.next_event();
    co_return event ? fmt::format("{} size {} held {} partial {}", event->stream_id, event->message.size(),
                                  event->held, session.partial_bytes())
                    : event.error().chain();
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, fmt::format("7 size {} held {} partial 4000", kLarge, kLarge));
}
