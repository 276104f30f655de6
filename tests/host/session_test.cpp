#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/frame.hpp"
#include "crypto/keycodec.hpp"
#include "base/log.hpp"
#include "base/message_channel.hpp"
#include "crypto/noise.hpp"
#include "session.hpp"
#include "support/fake_devtools.hpp"
#include "support/run_until.hpp"
#include "support/scratch.hpp"
#include "support/ws_test_server.hpp"

using namespace std::chrono_literals;

// serve_client against a loopback stand-in for the relay that plays the client.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace kiv;
using namespace kiv::host;

namespace {

using kiv::test::close_with;
using RelaySocket = kiv::test::ServerSocket;

struct SessionRig {
  SessionRig() { set_print_sink_for_tests(&kiv::test::CapturedLines::add); }
  ~SessionRig() { set_print_sink_for_tests(nullptr); }
  std::size_t find_line(std::string_view text, std::size_t from = 0) const { return lines.find(text, from); }
  // Runs serve_client until it returns (a takeover) or the bound passes.
  bool serve(kiv::test::ServerScript attempt) {
    relay.start(std::move(attempt));
    Peer peer{peer_name, relay.base_url(), "abc", encode_key(client.public_key)};
    HostIdentity identity{host.private_key, host.public_key};
    auto endpoint = std::make_shared<const BrowserEndpoint>(BrowserEndpoint{9, "/devtools/browser/x", version});
    bool returned = false;
    auto done = [&](std::exception_ptr) {
      returned = true;
      io.stop();
    };
    if (control && own_browser)
      asio::co_spawn(io, serve_client_until_stopped(peer, identity, std::nullopt, own_browser, control), done);
    else if (control)
      asio::co_spawn(io, serve_client_until_stopped(peer, identity, std::nullopt, endpoint, control), done);
    else if (own_browser)
      asio::co_spawn(io, serve_client(peer, identity, std::nullopt, own_browser), done);
    else
      asio::co_spawn(io, serve_client(peer, identity, std::nullopt, endpoint), done);
    asio::steady_timer watchdog(io, std::chrono::seconds(30));
    watchdog.async_wait([&](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    io.run();
    return returned;
  }
  // The client's half: handshake with `client_key`, then the VERSION frame.
  asio::awaitable<std::optional<std::string>> handshake_and_version(RelaySocket& ws, const Key32& client_key) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("ready")), asio::use_awaitable);
    auto channel = kiv::test::server_channel(ws);
    auto session = co_await noise::handshake(channel, client_key, host.public_key, true);
    if (!session) co_return std::nullopt;
    auto message = co_await channel.recv_message();
    if (!message) co_return std::nullopt;
    auto plain = session->receiver.decrypt(message->span());
    if (!plain) co_return std::nullopt;
    auto frame = decode_frame(*plain);
    if (!frame || frame->kind != FrameKind::version || frame->stream_id != 0) co_return std::nullopt;
    co_return frame->payload.str();
  }

  kiv::test::CapturedLines lines;
  asio::io_context io;
  kiv::test::WsTestServer relay{io};
  KeyPair host = *generate_keypair();
  KeyPair client = *generate_keypair();
  std::string version = R"({"Browser":"Chromium/1.0"})";
  std::string peer_name = "work-pc";
  std::shared_ptr<ClientBrowser> own_browser;  // set: the client has a browser of its own
  std::shared_ptr<SessionControl> control;      // set: the session can be stopped
};

}  // namespace

TEST(ServeClientTest, VersionFirstInEverySessionThenTakeoverEndsTheTask) {
  SessionRig rig;
  std::vector<std::string> versions;
  bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
    auto version = co_await rig.handshake_and_version(ws, rig.client.private_key);
    // Attempt 0 closes with 1000 and so leads to a reconnect; attempt 1 closes with 4001 and ends
    // the task. That gives two handshakes and two recorded versions.
    if (version) versions.push_back(*version);
    // First session: the relay drops it (normal close) and the host comes back;
    // second session: another host takes over.
    co_await close_with(ws, n == 0 ? 1000 : 4001);
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(versions, (std::vector<std::string>{rig.version, rig.version}));
  ASSERT_GE(rig.relay.targets.size(), 2u);
  // The "abc" in the path is the third field of the Peer built in serve().
  EXPECT_EQ(rig.relay.targets[0], "/v1/ch/abc?role=host");
  // Lines in order: connected, disconnected, reconnect, connected, disconnected, takeover.
  std::size_t at = 0;
  // Each search starts where the previous match was found. The second "connected" is looked for
  // from the "reconnecting" line onwards, so the first session's line cannot satisfy it.
  for (const char* text : {"client work-pc connected", "client work-pc disconnected",
                           "relay closed connection: code 1000", "reconnecting in 0.", "client work-pc connected",
                           "client work-pc disconnected", "another kiv-host took over this client (newest wins); no longer serving it",
                           "client work-pc taken over by another kiv-host"}) {
    at = rig.find_line(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  EXPECT_NE(rig.find_line("peer=work-pc"), std::string::npos);
}

TEST(ServeClientTest, WrongClientKeyIsRejectedAndRetried) {
  SessionRig rig;
  auto stranger = *generate_keypair();
  bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
    if (n == 0) {
      auto version = co_await rig.handshake_and_version(ws, stranger.private_key);
      EXPECT_FALSE(version.has_value());
      // Reading keeps the connection open until the host ends it, so the rejection is the host's
      // doing. as_tuple turns the expected read error into a value instead of an exception.
      beast::flat_buffer buffer;
      (void)co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // A takeover while the host waits for the client: no "connected" line.
    co_await close_with(ws, 4001);
  });
  EXPECT_TRUE(returned);
  EXPECT_NE(rig.find_line("WARN"), std::string::npos);
  EXPECT_NE(rig.find_line("session rejected: peer key mismatch"), std::string::npos);
  EXPECT_EQ(rig.find_line("client work-pc connected"), std::string::npos);
  EXPECT_NE(rig.find_line("client work-pc taken over by another kiv-host"), std::string::npos);
}

namespace {

// The relay's takeover close written straight to the socket, then a reset
// instead of waiting for the host's answer, as some relays and load
// balancers do.
asio::awaitable<void> takeover_then_reset(RelaySocket& ws) {
  // 0x88 is a final frame with opcode 8 (close), and 0x02 is a payload length of two with no mask,
  // as a server sends it. The code is big-endian: 0x0f * 256 + 0xa1 = 3840 + 161 = 4001.
  const std::uint8_t frame[] = {0x88, 0x02, 0x0f, 0xa1};  // close, code 4001
  // Writing to the TCP socket beneath the WebSocket stream skips Beast's closing handshake, which
  // would wait for the host's reply.
  auto& socket = beast::get_lowest_layer(ws);
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  // Linger with a zero timeout makes close() send a reset instead of an orderly shutdown, so it
  // has to be set before the close.
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

}  // namespace

TEST(ServeClientTest, TakeoverFollowedByAResetStillEndsTheTask) {
  // The takeover is tried while the host still waits for the client and again inside an
  // established session, since the close code reaches the host at a different stage in each.
  for (bool in_session : {false, true}) {
    SessionRig rig;
    bool returned = rig.serve([&](int, RelaySocket& ws) -> asio::awaitable<void> {
      if (in_session) (void)co_await rig.handshake_and_version(ws, rig.client.private_key);
      co_await takeover_then_reset(ws);
    });
    EXPECT_TRUE(returned) << in_session;
    // Exactly one connection means the host kept the close code despite the reset; treating it as
    // a lost link would have brought a second attempt.
    EXPECT_EQ(rig.relay.targets.size(), 1u) << in_session;
    EXPECT_NE(rig.find_line("client work-pc taken over by another kiv-host"), std::string::npos) << in_session;
    EXPECT_EQ(rig.find_line("relay session ended"), std::string::npos) << in_session;
  }
}

// The name was announced by the client and the close reason sent by the
// relay: the console and log lines show their control characters escaped.
TEST(ServeClientTest, PeerNameAndCloseReasonAreEscapedOnTheConsole) {
  SessionRig rig;
  // ESC ]0; ... BEL is the terminal sequence that sets the window title; printed raw, it would act
  // on the terminal of whoever runs the host.
  rig.peer_name = "pc\x1b]0;owned\x07";
  bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
    (void)co_await rig.handshake_and_version(ws, rig.client.private_key);
    if (n == 0) {
      // Code 4000 is not the takeover code, so the host logs the reason and reconnects, and
      // attempt 1 can then end the task. ESC [2J would clear the screen.
      co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye\x1b[2J"),
                              asio::use_awaitable);
      (void)co_await kiv::test::read_until_end(ws);
    } else {
      co_await close_with(ws, 4001);
    }
  });
  EXPECT_TRUE(returned);
  std::size_t at = 0;
  for (const char* text : {"client pc\\u{1b}]0;owned\\u{7} connected", "relay closed connection: code 4000 (bye\\u{1b}[2J)",
                           "client pc\\u{1b}]0;owned\\u{7} taken over by another kiv-host"}) {
    at = rig.find_line(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  // The raw bytes must be absent from every captured line, not just from the ones matched above.
  EXPECT_EQ(rig.find_line("\x1b"), std::string::npos);
  EXPECT_EQ(rig.find_line("\x07"), std::string::npos);
}

TEST(ServeClientTest, RelaySilentDuringSetUpTimesOutAndTheSessionReconnects) {
  // Accepts TCP connections and never answers the upgrade.
  kiv::test::CapturedLines lines;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the peer's URL and for the
  // expected message.
  tcp::acceptor relay(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = relay.local_endpoint().port();
  // Accepted sockets are kept here because destroying one would close it, and the host would then
  // see a disconnect instead of running into its set-up limit.
  std::vector<tcp::socket> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The second connection is the session's next attempt.
    for (int n = 0; n < 2; ++n) held.push_back(co_await relay.async_accept(asio::use_awaitable));
    io.stop();
  }, asio::detached);
  KeyPair host = *generate_keypair();
  KeyPair client = *generate_keypair();
  Peer peer{"work-pc", fmt::format("http://127.0.0.1:{}", port), "abc", encode_key(client.public_key)};
  TunnelTimings timings;
  // Only the set-up limit is shortened; the expected message below repeats its value as "300ms".
  timings.connection.setup = 300ms;
  auto endpoint = std::make_shared<const BrowserEndpoint>(BrowserEndpoint{9, "/devtools/browser/x", "{}"});
  asio::co_spawn(io, serve_client(peer, HostIdentity{host.private_key, host.public_key}, std::nullopt, endpoint, timings),
                 asio::detached);
  io.run_for(30s);  // a bound only: the second connection stops it
  ASSERT_EQ(held.size(), 2u);
  std::size_t at = lines.find(fmt::format(
      "relay session ended: connect relay: connect to 127.0.0.1:{} timed out after 300ms (WebSocket upgrade)", port));
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(lines.find("reconnecting in", at), std::string::npos);
}

namespace {

// A browser of the client's own: the stand-in browser, announcing a stand-in
// DevTools endpoint on the rig's loop.
struct OwnBrowserRig {
  explicit OwnBrowserRig(SessionRig& rig)
      : devtools(rig.io, R"({"Browser":"Own/2.0"})"),
        count(std::make_shared<BrowserCount>(1)),
        settings(std::make_shared<const ClientBrowserSettings>(
            ClientBrowserSettings{kiv::test::kFakeBrowserScript, true, {1, std::chrono::hours(1)}})) {
    // Setting this field is what makes serve() pick the own-browser form of serve_client.
    rig.own_browser = browser(rig, "client");
  }
  // Browsers made here have separate data directories but share one count with a limit of 1, so a
  // second one competes with the client's own for the single slot.
  std::shared_ptr<ClientBrowser> browser(SessionRig& rig, const std::string& name) {
    return std::make_shared<ClientBrowser>(rig.io.get_executor(), data.path / name, settings, count,
                                           log::Scope("kiv_host::browser"));
  }
  kiv::test::FakeDevTools devtools;
  kiv::test::TempDir data;
  std::shared_ptr<BrowserCount> count;
  std::shared_ptr<const ClientBrowserSettings> settings;
};

}  // namespace

// The browser is started for the first session, whose VERSION frame carries
// its version, and still runs for the next; a takeover stops it.
TEST(ServeClientTest, OwnBrowserStartsWithTheFirstSessionAndServesTheNext) {
  SessionRig rig;
  OwnBrowserRig own(rig);
  std::vector<std::string> versions;
  std::vector<pid_t> pids;
  bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
    auto version = co_await rig.handshake_and_version(ws, rig.client.private_key);
    if (version) versions.push_back(*version);
    // The pid is noted while the session is up, since the takeover stops the process; equal pids
    // in both attempts show it was not restarted in between.
    if (rig.own_browser->process) pids.push_back(rig.own_browser->process->pid);
    co_await close_with(ws, n == 0 ? 1000 : 4001);
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(versions, (std::vector<std::string>{R"({"Browser":"Own/2.0"})", R"({"Browser":"Own/2.0"})"}));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[0], pids[1]);
  // Both the process record and the shared count must be cleared, or the slot would stay taken
  // after the browser has gone.
  EXPECT_FALSE(rig.own_browser->process);
  EXPECT_EQ(own.count->running(), 0u);
  const std::string connected =
      fmt::format("client work-pc connected (own browser, DevTools on 127.0.0.1:{})", own.devtools.port());
  std::size_t at = 0;
  for (const std::string& text : {connected, std::string("client work-pc disconnected"), connected,
                                  std::string("client work-pc taken over by another kiv-host")}) {
    at = rig.find_line(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
}

// No room for another browser: the session is dropped before anything is
// sent, and the next attempt, once there is room, is served.
TEST(ServeClientTest, OwnBrowserPastTheLimitRefusesTheSessionUntilThereIsRoom) {
  SessionRig rig;
  OwnBrowserRig own(rig);
  auto other = own.browser(rig, "other");
  std::vector<std::optional<std::string>> versions;
  bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
    if (n == 0) {
      // The only slot is filled before the handshake helper sends "ready", so the host finds the
      // limit reached when this session needs its browser.
      auto taken = co_await acquire_browser(*other);
      EXPECT_TRUE(taken.has_value());
    } else {
      // Stopping the other browser first frees the slot, so this attempt can start the client's
      // own.
      co_await stop_browser_for_good(other);
    }
    std::optional<std::string> version;
    // A dropped connection can show up as a thrown write error or as nullopt from the helper. Both
    // leave version empty, so attempt 0 records one empty entry either way.
    try {
      version = co_await rig.handshake_and_version(ws, rig.client.private_key);
    } catch (const std::exception&) {
      // The host dropped the connection.
    }
    versions.push_back(version);
    // Only a served session ends with a takeover. Sending 4001 on the refused attempt could end
    // the task before there was room for the browser.
    if (version) co_await close_with(ws, 4001);
  });
  EXPECT_TRUE(returned);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_FALSE(versions[0].has_value());
  EXPECT_EQ(versions[1], R"({"Browser":"Own/2.0"})");
  std::size_t at = 0;
  for (const char* text : {"refusing this session: browser limit reached: 1 running (--max-browsers 1)",
                           "relay session ended: browser limit reached: 1 running", "reconnecting in",
                           "client work-pc connected (own browser"}) {
    at = rig.find_line(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  // The search resumes one character past the last match, as starting at that match would find it
  // again; a second hit would mean the refused session had also been announced as connected.
  EXPECT_EQ(rig.find_line("client work-pc connected (own browser", at + 1), std::string::npos);
}

namespace {

// Waits until `ready` holds, letting the host's side of the loop run meanwhile.
asio::awaitable<void> until(std::function<bool()> ready) {
  while (!ready()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// A session stopped from outside ends at once, whatever it was doing: its
// relay connection is closed, "disconnected" follows "connected", nothing is
// retried, and a browser of its own is stopped, one still starting included.
TEST(ServeClientTest, AStoppedSessionEndsAtOnceInEveryPhase) {
  enum class Phase { waiting_for_client, serving, own_browser_serving, own_browser_starting };
  struct Case {
    const char* what;
    Phase phase;
  };
  const Case cases[] = {{"waiting for the client", Phase::waiting_for_client},
                        {"serving", Phase::serving},
                        {"serving on its own browser", Phase::own_browser_serving},
                        {"its own browser starting", Phase::own_browser_starting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRig rig;
    rig.control = std::make_shared<SessionControl>(rig.io.get_executor());
    std::optional<OwnBrowserRig> own;
    const bool own_browser = c.phase == Phase::own_browser_serving || c.phase == Phase::own_browser_starting;
    if (own_browser) own.emplace(rig);
    if (c.phase == Phase::own_browser_starting) ::unsetenv("FAKE_BROWSER_PORT");  // it never announces DevTools
    pid_t browser_pid = -1;
    std::optional<boost::system::error_code> relay_saw_end;
    bool returned = rig.serve([&](int n, RelaySocket& ws) -> asio::awaitable<void> {
      EXPECT_EQ(n, 0) << "the session was retried";
      if (c.phase == Phase::own_browser_starting) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("ready")), asio::use_awaitable);
        auto channel = kiv::test::server_channel(ws);
        EXPECT_TRUE(co_await noise::handshake(channel, rig.client.private_key, rig.host.public_key, true));
        co_await until([&] { return rig.own_browser->process != nullptr; });
        browser_pid = rig.own_browser->process->pid;
      } else if (c.phase != Phase::waiting_for_client) {
        EXPECT_TRUE(co_await rig.handshake_and_version(ws, rig.client.private_key));
        if (rig.own_browser) browser_pid = rig.own_browser->process->pid;
      }
      request_stop(rig.control);
      relay_saw_end = co_await kiv::test::read_until_end(ws);
    });
    EXPECT_TRUE(returned);
    // The task may have ended before the relay's read of the close came in.
    EXPECT_TRUE(kiv::test::run_until(rig.io, [&] { return relay_saw_end.has_value(); }));
    EXPECT_EQ(rig.find_line("reconnecting in"), std::string::npos);
    EXPECT_EQ(rig.find_line("relay session ended"), std::string::npos);
    const bool connected = c.phase == Phase::serving || c.phase == Phase::own_browser_serving;
    EXPECT_EQ(rig.find_line("client work-pc connected") != std::string::npos, connected);
    EXPECT_EQ(rig.find_line("client work-pc disconnected") != std::string::npos, connected);
    if (own_browser) {
      ASSERT_GT(browser_pid, 0);
      EXPECT_TRUE(::kill(browser_pid, 0) != 0 && errno == ESRCH) << "browser left running";
      EXPECT_FALSE(rig.own_browser->process);
      EXPECT_EQ(own->count->running(), 0u);
    }
  }
}
