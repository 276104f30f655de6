// A client's own browser through its life: started by a session, watched
// while idle, stopped after the grace period or for good.
//
// Everything here runs on the client's executor, so the state changes only
// between suspensions; `change` tells a task that resumes whether a start or
// stop is under way, and `turn` whether its idle watch is still wanted.
#include "client_browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_profile.hpp"
#include "profile_lock.hpp"

namespace kiv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a browser asked to close, and then one asked to end, may take to
// save its profile (cookies, storage) before the next step.
constexpr std::chrono::milliseconds kStopGrace{10'000};

using Process = std::shared_ptr<BrowserProcess>;

// Drops `process` when it is still the client's browser, and its place in the count.
void forget(ClientBrowser& b, const Process& process) {
  if (!process || b.process != process) return;
  b.process.reset();
  b.endpoint.reset();
  b.count->give_back();
}

void end_change(ClientBrowser& b) {
  b.change = ClientBrowser::Change::none;
  b.settled.cancel();
}

asio::awaitable<void> until_settled(ClientBrowser& b) {
  while (b.change != ClientBrowser::Change::none) (void)co_await b.settled.async_wait(kTuple);
}

// Any idle watch stands down.
void stand_down_idle_watch(ClientBrowser& b) {
  ++b.turn;
  b.idle_timer.cancel();
}

// A browser that ended without being asked to: a WARN, and it is forgotten.
void note_exit(ClientBrowser& b, const Process& process, const ExitStatus& status) {
  if (b.process != process || b.change != ClientBrowser::Change::none || b.closing) return;
  log::warn(b.scope, "browser exited on its own ({}); it starts again at the client's next session",
            exit_status_text(status));
  forget(b, process);
}

enum class Ending { close, kill };

// Ends the browser and forgets it. Asked to close, it saves its profile
// (cookies, storage) first; one that does not close in time is asked to end
// (SIGTERM), then killed. A browser that never started is simply killed.
asio::awaitable<void> end_process(ClientBrowser& b, Process process, Ending how) {
  const auto endpoint = b.endpoint;
  bool asked = false;
  if (how == Ending::close && endpoint) {
    auto sent = co_await ask_browser_to_close(*endpoint);
    if (!sent) log::debug(b.scope, "{}", sent.error().chain());
    asked = sent.has_value();
  }
  if (asked) {
    auto closed = co_await wait_for_exit_within(*process, kStopGrace);
    if (!closed) log::debug(b.scope, "waiting for the browser to close: {}", closed.error().chain());
  }
  const int signal = how == Ending::close ? kEndSignal : kKillSignal;
  auto ended = co_await stop_child_async(*process, signal, kStopGrace);
  if (!ended) log::warn(b.scope, "stopping the browser: {}", ended.error().chain());
  forget(b, process);
}

Result<BrowserProcess> launch(const ClientBrowser& b) {
  KIV_CHECK(prepare_client_profile(b.profile));
  return launch_browser(b.settings->browser, b.profile, b.settings->headless);
}

asio::awaitable<Result<std::shared_ptr<const BrowserEndpoint>>> start(ClientBrowser& b) {
  // A browser an earlier run left on this client's profile is stopped first.
  auto cleared = co_await clear_profile(b.profile);
  Result<BrowserProcess> launched = make_error("the host is stopping");
  if (!cleared)
    launched = std::move(cleared).error();
  else if (!b.closing)
    launched = launch(b);
  if (!launched) {
    b.count->give_back();
    co_return std::move(launched).error();
  }
  auto process = std::make_shared<BrowserProcess>(std::move(*launched));
  b.process = process;
  auto devtools = co_await wait_for_devtools(b.profile, *process);
  Result<std::string> version = make_error("no DevTools endpoint");
  if (devtools) version = co_await query_version(devtools->port);
  if (!devtools || !version) {
    // Nothing of a browser that did not start is worth saving.
    co_await end_process(b, process, Ending::kill);
    if (!devtools) co_return std::move(devtools).error();
    co_return std::move(version).error();
  }
  b.endpoint = std::make_shared<const BrowserEndpoint>(
      BrowserEndpoint{devtools->port, devtools->browser_path, std::move(*version)});
  log::info(b.scope, "browser ready: DevTools on 127.0.0.1:{}, profile {}", devtools->port, b.profile.string());
  co_return b.endpoint;
}

// While the client is away: stops the browser once the grace period has
// passed, or notes its exit, unless the watch is called off first.
asio::awaitable<void> watch_idle(std::shared_ptr<ClientBrowser> b, std::uint64_t turn) {
  Process process = b->process;
  b->idle_timer.expires_after(b->settings->limits.grace);
  auto outcome = co_await (b->idle_timer.async_wait(kTuple) || wait_for_exit(*process));
  if (b->turn != turn) co_return;
  if (outcome.index() == 1) {
    auto& exited = std::get<1>(outcome);
    if (!exited) {
      log::warn(b->scope, "watching the idle browser: {}", exited.error().chain());
      co_return;
    }
    note_exit(*b, process, *exited);
    co_return;
  }
  log::info(b->scope, "no session for {}s: stopping the browser",
            std::chrono::duration<double>(b->settings->limits.grace).count());
  stand_down_idle_watch(*b);
  b->change = ClientBrowser::Change::stopping;
  co_await end_process(*b, process, Ending::close);
  end_change(*b);
}

}  // namespace

Status BrowserCount::take() {
  std::lock_guard lock(mutex_);
  if (closed_) return make_error("the host is stopping");
  if (running_ >= limit_) return make_error("browser limit reached: {} running", running_);
  ++running_;
  return Ok{};
}

void BrowserCount::give_back() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
}

void BrowserCount::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::size_t BrowserCount::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

ClientBrowser::ClientBrowser(asio::any_io_executor ex, std::filesystem::path profile_dir,
                             std::shared_ptr<const ClientBrowserSettings> browser_settings,
                             std::shared_ptr<BrowserCount> browser_count, log::Scope log_scope)
    : executor(ex),
      profile(std::move(profile_dir)),
      settings(std::move(browser_settings)),
      count(std::move(browser_count)),
      scope(std::move(log_scope)),
      idle_timer(ex),
      settled(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<Result<std::shared_ptr<const BrowserEndpoint>>> acquire_browser(ClientBrowser& b) {
  co_await until_settled(b);
  stand_down_idle_watch(b);
  if (b.closing) co_return make_error("the host is stopping");
  if (b.process) {
    Process process = b.process;
    KIV_CO_TRY(auto exited, try_wait(*process));
    if (!exited) co_return b.endpoint;
    note_exit(b, process, *exited);
  }
  if (auto place = b.count->take(); !place) {
    log::warn(b.scope, "refusing this session: {} (--max-browsers {})", place.error().message, b.count->limit());
    co_return std::move(place).error();
  }
  b.change = ClientBrowser::Change::starting;
  auto started = co_await start(b);
  end_change(b);
  // A start cut short because the host is stopping is no news.
  if (!started && !b.closing) log::warn(b.scope, "cannot start the browser: {}", started.error().chain());
  co_return started;
}

asio::awaitable<Status> browser_lost(ClientBrowser& b) {
  Process process = b.process;
  if (!process) co_return make_error("no browser");
  auto exited = co_await wait_for_exit(*process);
  if (!exited) co_return std::move(exited).error();
  if (b.closing) {
    // Stopped because the host is stopping: the session is left as it is
    // (and says nothing more) until the process ends.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(kTuple);
    co_return make_error("the host is stopping");
  }
  note_exit(b, process, *exited);
  co_return make_error("the browser exited ({})", exit_status_text(*exited));
}

void release_browser(const std::shared_ptr<ClientBrowser>& b) {
  if (!b->process || b->closing || b->change != ClientBrowser::Change::none) return;
  const auto turn = ++b->turn;
  asio::co_spawn(b->executor, watch_idle(b, turn), asio::detached);
}

void refuse_starts(ClientBrowser& b) {
  b.closing = true;
  stand_down_idle_watch(b);
  // A browser still starting is of no use to anyone: it is killed, and the
  // start fails at once.
  if (b.change == ClientBrowser::Change::starting && b.process) (void)kill_child(*b.process);
}

asio::awaitable<void> stop_browser_for_good(std::shared_ptr<ClientBrowser> b) {
  refuse_starts(*b);
  co_await until_settled(*b);
  if (!b->process) co_return;
  b->change = ClientBrowser::Change::stopping;
  co_await end_process(*b, b->process, Ending::close);
  end_change(*b);
}

}  // namespace kiv::host
