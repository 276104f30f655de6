// The host session loop: one attempt after another, with a growing randomised
// delay in between, until the relay reports a takeover.

#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <string>

#include "client_browser.hpp"
#include "dispatcher.hpp"
#include "session/frame.hpp"
#include "session/reconnect_delay.hpp"
#include "crypto/keycodec.hpp"
#include "base/console_output.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "net/relay_protocol.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace kiv::host {

namespace {
// Null means standard output. Atomic because sessions on different event loops print at the same
// time.
std::atomic<void (*)(std::string_view)> g_print_sink{nullptr};
}  // namespace

void set_print_sink_for_tests(void (*sink)(std::string_view line)) { g_print_sink = sink; }

void print_line(std::string_view line) {
  // Lines name clients by the names they announced: their control characters are escaped.
  std::string whole = utf8::printable(line);
  if (auto sink = g_print_sink.load()) {
    sink(whole);
    return;
  }
  whole.push_back('\n');
  platform::write_standard(platform::StdStream::out, whole);
}

namespace {

// Whether this task has been cancelled: whoever started it stopped the session.
asio::awaitable<bool> stopped() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `task` to its end even when the caller is cancelled meanwhile.
template <class T>
asio::awaitable<T> to_the_end(asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(executor, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The outcome of a connected session's race, also when the session is
// stopped from outside: the race then ends with an exception, which is its
// error here, so that the caller still says the client is gone.
asio::awaitable<Status> outcome_of(asio::awaitable<Status> served) {
  try {
    co_return co_await std::move(served);
  } catch (const std::exception& e) {
    co_return make_error("session ended: {}", e.what());
  }
}

struct Session {
  const Peer& peer;
  const HostIdentity& identity;
  const std::optional<Url>& proxy;
  // The browser every client shares, or else this client's own.
  const std::shared_ptr<const BrowserEndpoint>& shared_browser;
  const std::shared_ptr<ClientBrowser>& own_browser;
  const TunnelTimings& timings;
  log::Scope scope;

  asio::awaitable<Status> attempt() {
    const auto path = relay_protocol::channel_path(peer.routing_id, relay_protocol::ChannelRole::host);
    KIV_CO_TRY(auto url, endpoint_url(peer.relay_url, path, true));
    auto client_key = decode_key(peer.peer_pub);
    if (!client_key) co_return wrap(std::move(client_key).error(), "peer {}: bad peer_pub", peer.name);
    auto opened = co_await ws::open_websocket(url, proxy, timings.connection);
    if (!opened) co_return wrap(std::move(opened).error(), "connect relay");
    ws::WebSocket socket = std::move(*opened);
    log::info(scope, "connected to relay, waiting for client");
    KIV_CO_CHECK(co_await wait_for_peer(socket, timings));
    KIV_CO_TRY(noise::NoiseSession noise,
               co_await timed_handshake(socket, identity.private_key, *client_key, /*initiator=*/false, timings));
    if (own_browser) co_return co_await serve_on_own_browser(std::move(socket), std::move(noise));

    print_line(fmt::format("client {} connected", peer.name));
    auto outcome = co_await outcome_of(serve_streams(std::move(socket), std::move(noise), shared_browser));
    print_line(fmt::format("client {} disconnected", peer.name));
    co_return outcome;
  }

  // The client's own browser is started (or found running) before anything
  // is sent, so the version it gets is that browser's; its sessions end when
  // that browser does.
  asio::awaitable<Status> serve_on_own_browser(ws::WebSocket socket, noise::NoiseSession noise) {
    // A start is never cut short: the browser would be left half started.
    // Stopping the client kills a browser that is starting, so the start
    // then ends at once anyway.
    KIV_CO_TRY(auto endpoint, co_await to_the_end(acquire_browser(*own_browser)));
    if (co_await stopped()) {
      release_browser(own_browser);
      co_return make_error("stopped");
    }
    print_line(fmt::format("client {} connected (own browser, DevTools on 127.0.0.1:{})", peer.name, endpoint->port));
    Status outcome = co_await outcome_of(serve_streams_while_browser_runs(std::move(socket), std::move(noise), endpoint));
    release_browser(own_browser);
    print_line(fmt::format("client {} disconnected", peer.name));
    co_return outcome;
  }

  asio::awaitable<Status> serve_streams_while_browser_runs(ws::WebSocket socket, noise::NoiseSession noise,
                                                           std::shared_ptr<const BrowserEndpoint> endpoint) {
    auto outcome = co_await (serve_streams(std::move(socket), std::move(noise), endpoint) ||
                             browser_lost(*own_browser));
    if (auto* served = std::get_if<0>(&outcome)) co_return std::move(*served);
    co_return std::get<1>(std::move(outcome));
  }

  // Tunnel and streams of one connected session, until either ends.
  asio::awaitable<Status> serve_streams(ws::WebSocket socket, noise::NoiseSession noise,
                                        std::shared_ptr<const BrowserEndpoint> endpoint) {
    // Both queues are made anew for each session, so frames left over from a broken connection
    // never reach the next one.
    auto executor = co_await asio::this_coro::executor;
    auto outbound = make_queue<Bytes>(executor, kFrameQueueCapacity);
    auto inbound = make_queue<Frame>(executor, kFrameQueueCapacity);
    // The browser's version comes first in every session; the queue is empty,
    // so this never waits.
    (void)outbound.sender.try_send(encode_frame(4, 0, 0, as_bytes(endpoint->version)));

    // Client frames go from the tunnel through `inbound` to the dispatcher, and replies come back
    // through `outbound`. Each queue end is moved into its user, so neither end stays behind in
    // this coroutine.
    auto outcome = co_await (run_tunnel(std::move(socket), std::move(noise.sender), std::move(noise.receiver),
                                        std::move(outbound.receiver), std::move(inbound.sender), timings) ||
                             dispatch_streams(std::move(inbound.receiver), std::move(outbound.sender), endpoint,
                                              spawn_bridges(executor), scope));
    // If the dispatcher finishes first there is no tunnel result to report, and the session counts
    // as ended without error.
    if (auto* tunnel_result = std::get_if<0>(&outcome)) co_return std::move(*tunnel_result);
    co_return Ok{};
  }
};

// Reconnects forever, until the relay reports a takeover or the task is
// cancelled (the client was unpaired): then it ends without a word more.
asio::awaitable<void> serve(Session& session) {
  const auto& scope = session.scope;
  const auto& peer = session.peer;
  ReconnectDelay delay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    Status outcome = Ok{};
    try {
      outcome = co_await session.attempt();
    } catch (const std::exception& e) {
      outcome = make_error("session failed: {}", e.what());
    }
    if (co_await stopped()) co_return;
    if (!outcome) {
      const Error& error = outcome.error();
      if (error.has(ErrorKind::replaced)) {
        log::error(scope, "another kiv-host took over this client (newest wins); no longer serving it");
        print_line(fmt::format("client {} taken over by another kiv-host", peer.name));
        co_return;
      }
      if (error.has(ErrorKind::session_rejected)) {
        log::warn(scope, "{}", error.chain());
      } else {
        log::info(scope, "relay session ended: {}", error.chain());
      }
    }
    auto wait = delay.next(std::chrono::steady_clock::now() - started, uniform_unit());
    log::info(scope, "reconnecting in {:.1f}s", std::chrono::duration<double>(wait).count());
    timer.expires_after(wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await stopped()) co_return;
  }
}

log::Scope session_scope(const Peer& peer) { return log::Scope("kiv_host::session").with("peer", peer.name); }

}  // namespace

asio::awaitable<void> serve_client(Peer peer, HostIdentity identity, std::optional<Url> proxy,
                                   std::shared_ptr<const BrowserEndpoint> endpoint, TunnelTimings timings) {
  const std::shared_ptr<ClientBrowser> none;
  Session session{peer, identity, proxy, endpoint, none, timings, session_scope(peer)};
  co_await serve(session);
}

asio::awaitable<void> serve_client(Peer peer, HostIdentity identity, std::optional<Url> proxy,
                                   std::shared_ptr<ClientBrowser> own_browser, TunnelTimings timings) {
  const std::shared_ptr<const BrowserEndpoint> none;
  Session session{peer, identity, proxy, none, own_browser, timings, session_scope(peer)};
  co_await serve(session);
  // Taken over: this host no longer serves the client.
  co_await stop_browser_for_good(own_browser);
}

}  // namespace kiv::host

namespace kiv::host {

namespace {

// No more starts as soon as the stop is asked for: a browser that is
// starting is killed rather than waited for.
asio::awaitable<void> stop_requested_for(SessionControl& control, ClientBrowser& browser) {
  co_await stop_requested(control);
  refuse_starts(browser);
}

}  // namespace

asio::awaitable<void> serve_client_until_stopped(Peer peer, HostIdentity identity,
                                                 std::optional<Url> proxy,
                                                 std::shared_ptr<const BrowserEndpoint> endpoint,
                                                 std::shared_ptr<SessionControl> control, TunnelTimings timings) {
  (void)co_await (serve_client(std::move(peer), std::move(identity), std::move(proxy), std::move(endpoint), timings) ||
                  stop_requested(*control));
}

asio::awaitable<void> serve_client_until_stopped(Peer peer, HostIdentity identity,
                                                 std::optional<Url> proxy,
                                                 std::shared_ptr<ClientBrowser> own_browser,
                                                 std::shared_ptr<SessionControl> control, TunnelTimings timings) {
  (void)co_await (serve_client(std::move(peer), std::move(identity), std::move(proxy), own_browser, timings) ||
                  stop_requested_for(*control, *own_browser));
  co_await stop_browser_for_good(own_browser);
}

}  // namespace kiv::host
