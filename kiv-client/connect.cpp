// The `connect` command: one session to a paired host, kept up with the
// reconnect schedule, and the local DevTools endpoint that tools use.

#include "kiv-client/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <iostream>
#include <utility>
#include <nlohmann/json.hpp>

#include "kiv-client/commands.hpp"
#include "kiv-client/devtools_server.hpp"
#include "pairing/registry_watch.hpp"
#include "base/event_loops.hpp"
#include "base/interrupts.hpp"
#include "base/random.hpp"
#include "session/client_streams.hpp"
#include "session/reconnect_delay.hpp"
#include "pairing/identity.hpp"
#include "crypto/keycodec.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace kiv::client {

namespace {

const log::Scope kLog("kiv_client");

std::string browser_of(const std::string& version_json) {
  auto parsed = strict_json::parse_document(version_json);
  if (parsed && parsed->is_object()) {
    auto browser = parsed->value("Browser", nlohmann::json());
    if (browser.is_string()) return browser.get<std::string>();
  }
  return "unknown browser";
}

// What tools are told once the endpoint has something behind it.
std::string endpoint_line(const std::string& authority) {
  return "DevTools endpoint: http://" + authority + " (ws://" + authority + "/devtools/browser/kiv)\n";
}

// Keeps one session to the host for as long as the command runs. While a
// session is up its link sits in `slot`; local connections pick it up there
// (and get 503 while it is empty). The endpoint is announced with the first
// session: before it, a tool acting on the line would only meet 503s.
// Ends only when another client took the pairing's channel over.
asio::awaitable<Status> keep_session(PairedHost host, HostTarget target, std::shared_ptr<LinkSlot> slot,
                                     std::string authority) {
  const auto scope = kLog.with("host", host.name);
  const std::string name = utf8::printable(host.name);
  ReconnectDelay backoff;
  FailureCount failures;
  bool announced = false;
  for (;;) {
    auto attempt_start = std::chrono::steady_clock::now();
    bool came_up = false;
    auto outcome = co_await run_client_session(
        target,
        [&](std::shared_ptr<const RemoteLink> link) {
          // Serve first, then announce: whoever acts on the lines finds the endpoint up.
          const std::string browser = browser_of(link->version_json);
          slot->current.store(std::move(link));
          came_up = true;
          if (auto failed = failures.succeed())
            log::info(scope, "reached the host after {} failed attempt{}", failed, failed == 1 ? "" : "s");
          // One write, so that a reader sees both lines at once.
          std::string lines = "connected to " + name + " (" + utf8::printable(browser) + ")\n";
          if (!std::exchange(announced, true)) lines += endpoint_line(authority);
          std::cout << lines << std::flush;
        },
        TunnelTimings{}, log::Scope("kiv_client::session").with("host", host.name));
    if (slot->current.exchange(nullptr)) std::cout << "disconnected" << std::endl;
    if (!outcome && outcome.error().has(ErrorKind::replaced)) {
      log::error(scope, "another kiv-client took over this host (newest wins); no longer connecting");
      co_return make_error("taken over by another kiv-client");
    }
    if (!outcome && came_up) {
      log::info(scope, "relay session ended: {}", outcome.error().chain());
    } else if (!outcome && failures.fail()) {
      log::warn(scope, "cannot reach the host ({} failed attempt{} so far, retrying): {}", failures.failed,
                failures.failed == 1 ? "" : "s", outcome.error().chain());
    } else if (!outcome) {
      log::debug(scope, "attempt {} failed: {}", failures.failed, outcome.error().chain());
    }
    auto delay = backoff.next(std::chrono::steady_clock::now() - attempt_start, uniform_unit());
    log::debug(scope, "reconnecting in {:.1f}s", std::chrono::duration<double>(delay).count());
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Completes once `host`, the whole record, has left the registry: it was
// unpaired, or paired again (another key or channel), and the session in use
// is no longer its own. The error says which.
asio::awaitable<Status> until_unpaired(RegistryWatch& hosts, PairedHost host) {
  for (;;) {
    KIV_CO_TRY(std::vector<PairedHost> now, co_await next_records(hosts));
    if (std::find(now.begin(), now.end(), host) != now.end()) continue;
    const bool again = std::any_of(now.begin(), now.end(), [&](const PairedHost& h) { return h.name == host.name; });
    if (again) co_return make_error("{} was paired again; connect again to use the new pairing", host.name);
    co_return make_error("{} was unpaired", host.name);
  }
}

// Everything that can fail before serving starts, kept out of the coroutine.
struct Prepared {
  PairedHost host;
  HostTarget target;
  tcp::acceptor acceptor;
  std::string authority;
  RegistryWatch hosts;
};

Result<Prepared> prepare(const ConnectArgs& args, const std::filesystem::path& dir, asio::any_io_executor ex) {
  KIV_TRY(auto proxy, proxy_setting(args.proxy));
  // Watched before it is read, so that no change is missed; an error of the
  // watch comes after those that say what to do (pair a host first).
  auto watched = watch_registry(ex, kHostRegistry, dir, kLog);
  KIV_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  KIV_TRY(PairedHost host, select_host(hosts, args.host));
  if (!watched) return std::move(watched).error();
  auto host_key = decode_key(host.peer_pub);
  if (!host_key) return wrap(std::move(host_key).error(), "host {}: bad host_pub", host.name);
  KIV_TRY(ListenAddress listen, listen_address(args.listen, args.allow_remote));
  KIV_TRY(HostIdentity identity, load_or_create_identity(dir));

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(listen.endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen.endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use)
    return wrap(os_error(ec), "listen on {} (another program serves there: pick a free port with --listen PORT)",
                authority_of(listen.endpoint));
  if (ec) return wrap(os_error(ec), "listen on {}", authority_of(listen.endpoint));
  // Port 0 picks a free port: show the one actually bound.
  std::string authority = authority_of(acceptor.local_endpoint());
  if (!listen.loopback)
    log::warn(kLog, "serving DevTools on {}: anyone who can reach this address controls the remote browser",
              authority);
  HostTarget target{host.relay_url, host.routing_id, identity.private_key, *host_key, std::move(proxy)};
  return Prepared{std::move(host), std::move(target), std::move(acceptor), std::move(authority), std::move(*watched)};
}

}  // namespace

asio::awaitable<Status> connect_command(ConnectArgs args, const std::filesystem::path& dir) {
  auto ex = co_await asio::this_coro::executor;
  auto prepared = prepare(args, dir, ex);
  if (!prepared) co_return std::move(prepared).error();
  // Taken over before anything is announced: a tool (or a script) that
  // stops the client as soon as it sees a line gets a clean stop.
  Interrupts interrupts = catch_interrupts(ex);
  const std::string authority = prepared->authority;
  std::cout << "waiting for " << utf8::printable(prepared->host.name) << "\u2026" << std::endl;

  const PairedHost host = prepared->host;
  auto slot = std::make_shared<LinkSlot>();
  asio::co_spawn(serial_executor(ex), serve_devtools(std::move(prepared->acceptor), slot, authority),
                 asio::detached);
  // The session task reports here if it ever ends for good.
  auto session_end = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>>(ex, 1);
  asio::co_spawn(serial_executor(ex), keep_session(std::move(prepared->host), std::move(prepared->target), slot, authority),
                 [session_end](std::exception_ptr e, Status outcome) {
                   if (e) outcome = make_error("internal error in the session task");
                   session_end->try_send(boost::system::error_code{}, std::move(outcome));
                 });

  // Runs until interrupted, taken over or unpaired; the entry then exits at
  // once, which ends the session and the endpoint.
  auto ended = co_await (interrupted(interrupts) ||
                         session_end->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         until_unpaired(prepared->hosts, host));
  if (ended.index() == 1) co_return std::get<1>(std::move(std::get<1>(ended)));
  if (auto* unpaired = std::get_if<2>(&ended)) co_return std::move(*unpaired);
  std::cout << "stopped" << std::endl;
  co_return Ok{};
}

}  // namespace kiv::client
