// Windows: a console control handler (Ctrl+C, Ctrl+Break, the console
// window closed, log-off, shut-down) that hands each event to the event
// loops that wait for them. The handler runs on a thread the system starts
// for each event: it only posts to the loops and waits, never touches a
// loop's objects itself.
#include "base/interrupts_windows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/interrupts.hpp"

namespace kiv {

namespace asio = boost::asio;

struct InterruptWatch {
  explicit InterruptWatch(const asio::any_io_executor& ex)
      : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor executor;
  // Both touched on `executor` only.
  asio::steady_timer wake;  // cancelled at each request
  std::size_t pending = 0;  // requests not yet taken by a wait
};

namespace {

std::mutex g_mutex;
std::vector<std::weak_ptr<InterruptWatch>> g_watches;  // those still alive get every request
bool g_installed = false;

// Set only by tests (each set lets one held handler go); the end of the
// process is what really ends the wait.
HANDLE held_release() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// The system ends the process 5 seconds after a close event, and up to 20
// after a log-off or shut-down, whether the handler returned or not: this
// bound only keeps the thread from outliving that.
constexpr DWORD kHoldLimitMs = 30'000;

BOOL WINAPI on_console_event(DWORD event) { return console_events::console_event(event); }

}  // namespace

BOOL console_events::console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::size_t delivered = 0;
  {
    std::lock_guard lock(g_mutex);
    for (auto& weak : g_watches) {
      auto watch = weak.lock();
      if (!watch) continue;
      // A weak reference: a loop destroyed with this still queued drops it
      // without destroying the watch's timer after the loop's services.
      asio::post(watch->executor, [weak] {
        if (auto w = weak.lock()) {
          ++w->pending;
          w->wake.cancel();
        }
      });
      ++delivered;
    }
  }
  // Nobody waits for it any more: the system's default, which ends the process.
  if (delivered == 0) return FALSE;
  // Returning now would let the system end the process before the program
  // has stopped its browser: the handler is held while the program stops in
  // order and exits, which ends this thread with it.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(held_release(), kHoldLimitMs);
  return TRUE;
}

void console_events::release_held_for_tests() { ::SetEvent(held_release()); }

Interrupts catch_interrupts(const asio::any_io_executor& ex) {
  auto watch = std::make_shared<InterruptWatch>(ex);
  std::lock_guard lock(g_mutex);
  if (!g_installed) {
    (void)held_release();  // made now, not on the handler's thread
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return {};
    // A process started in a new process group starts with Ctrl+C ignored;
    // the programs tell their user to stop them with Ctrl+C all the same.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    g_installed = true;
  }
  std::erase_if(g_watches, [](const std::weak_ptr<InterruptWatch>& w) { return w.expired(); });
  g_watches.push_back(watch);
  return {std::move(watch)};
}

asio::awaitable<void> interrupted(Interrupts& interrupts) {
  if (!interrupts.caught()) co_return;
  InterruptWatch& watch = *interrupts.watch;
  while (watch.pending == 0) {
    watch.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await watch.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled (a race lost) rather than woken: a request meanwhile stays pending.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
  --watch.pending;
}

}  // namespace kiv
