/*
 * Gives each paired client a serial executor, a ClientBrowser and a detached serve_client task,
 * then sleeps until an interrupt. The settings and one BrowserCount are shared by all the
 * browsers. After the interrupt the count is closed first, then the browsers are stopped in
 * parallel, and control returns once the last stop has finished. The client tasks themselves are
 * not waited for.
 */
#include "isolated_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/interrupts.hpp"
#include "base/log.hpp"
#include "client_profile.hpp"
#include "session.hpp"

namespace asio = boost::asio;

namespace kiv::host {

asio::awaitable<Status> serve_isolated_clients(std::vector<Peer> peers, const HostIdentity& identity,
                                               const std::optional<boost::urls::url>& proxy,
                                               ClientBrowserSettings settings, const StateDirs& dirs,
                                               EventLoops& loops) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  const bool caught = catch_interrupts(signals);
  print_line(fmt::format("ready with isolated clients (each gets a browser of its own); serving {} client(s)",
                         peers.size()));

  auto shared_settings = std::make_shared<const ClientBrowserSettings>(std::move(settings));
  auto count = std::make_shared<BrowserCount>(shared_settings->limits.max_running);
  // A second owner beside the client's task, whose pointer is moved away below; the shutdown
  // reaches the browsers through this list.
  std::vector<std::shared_ptr<ClientBrowser>> browsers;
  for (auto& peer : peers) {
    auto executor = serial_executor(loops.next());
    // Reads routing_id and name here because the peer is moved into its task below.
    auto browser = std::make_shared<ClientBrowser>(executor, client_profile_dir(dirs.data_dir, peer.routing_id),
                                                   shared_settings, count,
                                                   log::Scope("kiv_host::browser").with("peer", peer.name));
    browsers.push_back(browser);
    asio::co_spawn(executor, serve_client(std::move(peer), identity, proxy, std::move(browser)), asio::detached);
  }

  co_await interrupted(signals, caught);
  // Every browser is asked to stop at once, each on its client's executor;
  // they save their profiles in parallel.
  count->close();
  using Stop = decltype(asio::co_spawn(browsers.front()->executor, stop_browser_for_good(browsers.front()),
                                       asio::deferred));
  std::vector<Stop> stops;
  // A deferred co_spawn only describes the stop; nothing runs until the group is waited on.
  for (const auto& browser : browsers)
    stops.push_back(asio::co_spawn(browser->executor, stop_browser_for_good(browser), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(stops));
  // Waits for every stop even if one throws; the collected exceptions are dropped.
  const auto all = asio::experimental::wait_for_all();
  (void)co_await group.async_wait(all, asio::use_awaitable);
  print_line("stopped");
  co_return Ok{};
}

}  // namespace kiv::host
