// The run command: launch the browser, wait for its DevTools endpoint, serve
// every paired client until Ctrl+C (or SIGTERM) or the browser's exit,
// following the registry meanwhile (supervisor.hpp). With isolated clients it
// hands over to isolated_run.cpp before any browser starts.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "browser.hpp"
#include "commands.hpp"
#include "base/event_loops.hpp"
#include "base/interrupts.hpp"
#include "isolated_run.hpp"
#include "pairing/identity.hpp"
#include "base/log.hpp"
#include "pairing/peers.hpp"
#include "profile_lock.hpp"
#include "net/url.hpp"
#include "pairing/registry_watch.hpp"
#include "session.hpp"
#include "supervisor.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv::host {
namespace {

// Kills the browser and, when that worked, waits for it to be gone.
asio::awaitable<void> stop_browser(BrowserProcess& browser) {
  if (kill_child(browser)) (void)co_await wait_for_exit(browser);
}

}  // namespace

asio::awaitable<Status> run_command(RunArgs args, const StateDirs& dirs, EventLoops& loops) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dirs.config_dir));
  auto executor = co_await asio::this_coro::executor;
  // Watched before it is read, so that no change is missed: an unpaired
  // client is not served a moment longer than it takes to notice.
  KIV_CO_TRY(RegistryWatch registry,
             watch_registry(executor, kPeerRegistry, dirs.config_dir, log::Scope("kiv_host")));
  KIV_CO_TRY(std::vector<Peer> peers, load_peers(dirs.config_dir));
  if (peers.empty()) co_return make_error("no paired clients; run `kiv-host pair` first");

  const auto profile = args.profile ? *args.profile : dirs.data_dir / "profile";
  std::filesystem::path browser_path;
  if (args.browser) {
    browser_path = *args.browser;
  } else {
    KIV_CO_TRY(browser_path, find_browser());
  }
  if (args.isolate_clients) {
    ClientBrowserSettings settings{browser_path, args.headless, args.limits};
    co_return co_await serve_isolated_clients(registry, std::move(peers), identity, proxy, std::move(settings), dirs,
                                              loops);
  }
  // Before the browser starts: Ctrl+C meanwhile is then held until the host
  // waits for it, instead of ending it with the browser left running.
  Interrupts interrupts = catch_interrupts(executor);
  KIV_CO_CHECK(co_await clear_profile(profile));
  KIV_CO_TRY(BrowserProcess browser, launch_browser(browser_path, profile, args.headless));

  // Ctrl+C while the browser starts stops it too.
  auto startup = wait_for_devtools(profile, browser);
  auto started = co_await (interrupted(interrupts) || std::move(startup));
  if (started.index() == 0) {
    co_await stop_browser(browser);
    print_line("stopped");
    co_return Ok{};
  }
  auto devtools = std::get<1>(std::move(started));
  if (!devtools) {
    co_await stop_browser(browser);
    co_return std::move(devtools).error();
  }
  auto version = co_await query_version(devtools->port);
  if (!version) {
    co_await stop_browser(browser);
    co_return std::move(version).error();
  }
  print_line(fmt::format("browser ready (DevTools on 127.0.0.1:{}); serving {} client(s)", devtools->port,
                         peers.size()));
  auto endpoint =
      std::make_shared<const BrowserEndpoint>(BrowserEndpoint{devtools->port, devtools->browser_path, *version});

  auto executors = [&loops] { return serial_executor(loops.next()); };
  auto task = [&identity, &proxy, endpoint](Peer peer, std::shared_ptr<SessionControl> control) {
    return serve_client_until_stopped(std::move(peer), identity, proxy, endpoint, std::move(control));
  };
  auto outcome = co_await (interrupted(interrupts) || wait_for_exit(browser) ||
                           supervise_sessions(registry, std::move(peers), executors, task));
  if (outcome.index() == 0) {
    co_await stop_browser(browser);
    print_line("stopped");
    co_return Ok{};
  }
  if (auto* followed = std::get_if<2>(&outcome)) {
    // The registry is no longer watched: nobody could be unpaired any more.
    co_await stop_browser(browser);
    if (*followed) co_return make_error("the registry is no longer followed");
    co_return std::move(*followed).error();
  }
  const auto& waited = std::get<1>(outcome);
  log::debug("kiv_host", "browser exit status: {}",
             waited ? exit_status_text(*waited) : fmt::format("wait failed: {}", waited.error().chain()));
  co_return fatal_error(4, "browser exited");
}

}  // namespace kiv::host
