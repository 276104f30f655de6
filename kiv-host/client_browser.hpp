#pragma once
// A paired client's own browser, for hosts that give every client a browser
// of its own: started when the client's session is up, reused by its later
// sessions while it runs, stopped once the client has been away for a grace
// period. A browser that exits on its own is started again at the client's
// next session. A count shared by all clients caps how many run at once.
//
// A ClientBrowser belongs to its client's session task and is only touched on
// that task's executor; the count is shared across threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "browser.hpp"

namespace kiv::host {

// How many client browsers may run at once, and how long one outlives its
// client's session.
struct ClientBrowserLimits {
  std::size_t max_running = 8;
  std::chrono::milliseconds grace{60'000};
};

// How every client's browser is started.
struct ClientBrowserSettings {
  std::filesystem::path browser;
  bool headless = false;
  ClientBrowserLimits limits;
};

// The client browsers running now, across all sessions (thread-safe).
class BrowserCount {
 public:
  explicit BrowserCount(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // A place for one more browser; fails at the limit or once closed.
  Status take();
  void give_back();
  // No place is taken from now on (the host is stopping).
  void close();
  std::size_t running() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

struct ClientBrowser {
  ClientBrowser(boost::asio::any_io_executor executor, std::filesystem::path profile,
                std::shared_ptr<const ClientBrowserSettings> settings, std::shared_ptr<BrowserCount> count,
                log::Scope scope);

  boost::asio::any_io_executor executor;  // the client's session task runs here
  std::filesystem::path profile;
  std::shared_ptr<const ClientBrowserSettings> settings;
  std::shared_ptr<BrowserCount> count;
  log::Scope scope;

  // While a browser runs: its process (holding a place in `count`) and, once
  // it answers, its endpoint. Shared with the tasks waiting for its exit, so
  // that the process outlives their wait.
  std::shared_ptr<BrowserProcess> process;
  std::shared_ptr<const BrowserEndpoint> endpoint;
  enum class Change { none, starting, stopping };
  Change change = Change::none;  // a start or a stop under way
  bool closing = false;          // stopped for good: nothing starts any more
  // Bumped whenever an idle watch must stand down (the client is back, or
  // the browser is being stopped).
  std::uint64_t turn = 0;
  boost::asio::steady_timer idle_timer;  // the grace period of the current idle watch
  boost::asio::steady_timer settled;     // never expires: cancelled when a change is over
};

// For a session whose handshake has just succeeded: the browser that runs
// for this client, started now when there is none (waiting for its DevTools
// endpoint and version). Fails, logging why, when the count is at its limit,
// the browser cannot be started, or the browser has been stopped for good.
boost::asio::awaitable<Result<std::shared_ptr<const BrowserEndpoint>>> acquire_browser(ClientBrowser& browser);

// Completes only when the browser in use by the session exits on its own
// (or the wait fails): a WARN, the browser is forgotten, and the error ends
// the session. Meant to run beside the session's streams and be dropped when
// they end; a browser stopped for good ends no session.
boost::asio::awaitable<Status> browser_lost(ClientBrowser& browser);

// The session is over: the browser is stopped after the grace period unless
// the client is back by then; its exit meanwhile is a WARN.
void release_browser(const std::shared_ptr<ClientBrowser>& browser);

// No browser starts for this client from now on, and one that is starting
// is killed (its start then fails at once). The first step of stopping for
// good, for a caller that must not wait before taking it.
void refuse_starts(ClientBrowser& browser);

// Stops the browser for good (the host is stopping, or the client is no
// longer served), a start under way included: asked to end, then killed.
boost::asio::awaitable<void> stop_browser_for_good(std::shared_ptr<ClientBrowser> browser);

}  // namespace kiv::host
