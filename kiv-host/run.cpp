// The run command: launch the browser, wait for its DevTools endpoint, serve
// every paired client until Ctrl+C (or SIGTERM) or the browser's exit. With
// isolated clients it hands over to isolated_run.cpp before any browser starts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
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
#include "net/url.hpp"
#include "session.hpp"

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
    co_return co_await serve_isolated_clients(std::move(peers), identity, proxy, std::move(settings), dirs, loops);
  }
  auto executor = co_await asio::this_coro::executor;
  // Before the browser starts: Ctrl+C meanwhile is then held until the host
  // waits for it, instead of ending it with the browser left running.
  asio::signal_set signals(executor);
  const bool caught = catch_interrupts(signals);
  KIV_CO_TRY(BrowserProcess browser, launch_browser(browser_path, profile, args.headless));

  // Ctrl+C while the browser starts stops it too.
  auto startup = wait_for_devtools(profile, browser);
  auto started = co_await (interrupted(signals, caught) || std::move(startup));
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

  for (auto& peer : peers) {
    asio::co_spawn(serial_executor(loops.next()), serve_client(std::move(peer), identity, proxy, endpoint),
                   asio::detached);
  }

  auto outcome = co_await (interrupted(signals, caught) || wait_for_exit(browser));
  if (outcome.index() == 0) {
    co_await stop_browser(browser);
    print_line("stopped");
    co_return Ok{};
  }
  const auto& waited = std::get<1>(outcome);
  log::debug("kiv_host", "browser exit status: {}",
             waited ? exit_status_text(*waited) : fmt::format("wait failed: {}", waited.error().chain()));
  co_return fatal_error(4, "browser exited");
}

}  // namespace kiv::host
