#include "isolated_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/interrupts.hpp"
#include "base/log.hpp"
#include "client_profile.hpp"
#include "session.hpp"
#include "supervisor.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv::host {

namespace {

struct OwnBrowser {
  std::shared_ptr<ClientBrowser> browser;
  std::shared_ptr<SessionControl> control;
};

}  // namespace

asio::awaitable<Status> serve_isolated_clients(RegistryWatch& registry, std::vector<Peer> peers,
                                               const HostIdentity& identity,
                                               const std::optional<Url>& proxy,
                                               ClientBrowserSettings settings, const StateDirs& dirs,
                                               EventLoops& loops) {
  Interrupts interrupts = catch_interrupts(co_await asio::this_coro::executor);
  print_line(fmt::format("ready with isolated clients (each gets a browser of its own); serving {} client(s)",
                         peers.size()));

  auto shared_settings = std::make_shared<const ClientBrowserSettings>(std::move(settings));
  auto count = std::make_shared<BrowserCount>(shared_settings->limits.max_running);
  // The browsers of sessions that have not ended yet. Only touched here and
  // by the supervisor, both on this task's executor.
  std::vector<OwnBrowser> browsers;
  auto executors = [&loops] { return serial_executor(loops.next()); };
  auto task = [&](Peer peer, std::shared_ptr<SessionControl> control) {
    std::erase_if(browsers, [](const OwnBrowser& b) { return b.control->ended.load(); });
    auto browser = std::make_shared<ClientBrowser>(control->executor,
                                                   client_profile_dir(dirs.data_dir, peer.routing_id),
                                                   shared_settings, count,
                                                   log::Scope("kiv_host::browser").with("peer", peer.name));
    browsers.push_back({browser, control});
    return serve_client_until_stopped(std::move(peer), identity, proxy, std::move(browser), std::move(control));
  };
  auto outcome =
      co_await (interrupted(interrupts) || supervise_sessions(registry, std::move(peers), executors, task));

  // Every browser is asked to stop at once, each on its client's executor;
  // they save their profiles in parallel. Those of unpaired clients may be
  // stopping already; asked again, they are waited for all the same.
  count->close();
  using Stop = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                       stop_browser_for_good(std::shared_ptr<ClientBrowser>()), asio::deferred));
  std::vector<Stop> stops;
  for (const auto& own : browsers)
    stops.push_back(asio::co_spawn(own.browser->executor, stop_browser_for_good(own.browser), asio::deferred));
  if (!stops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(stops));
    const auto all = asio::experimental::wait_for_all();
    (void)co_await group.async_wait(all, asio::use_awaitable);
  }
  if (auto* followed = std::get_if<1>(&outcome)) {
    if (*followed) co_return make_error("the registry is no longer followed");
    co_return std::move(*followed).error();
  }
  print_line("stopped");
  co_return Ok{};
}

}  // namespace kiv::host
