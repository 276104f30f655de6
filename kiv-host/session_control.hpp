#pragma once
// What the supervisor of `run` and one session's task share: the request to
// stop, and the news that the task has ended. The two run on different
// threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <memory>

namespace kiv::host {

struct SessionControl {
  explicit SessionControl(boost::asio::any_io_executor session_executor);

  boost::asio::any_io_executor executor;  // the session's task runs here
  // Touched on `executor` only.
  bool stop_requested = false;
  boost::asio::steady_timer wake;  // never expires: cancelled when the stop is asked for
  // Set, from the session's thread, once its task has ended.
  std::atomic<bool> ended{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_signal;  // closed then
};

// Asks the session to stop; from any thread, as often as wanted.
void request_stop(const std::shared_ptr<SessionControl>& control);

// Completes once the stop has been asked for. Awaited on the session's
// executor, raced against the session itself.
boost::asio::awaitable<void> stop_requested(SessionControl& control);

// For whoever started the task, once it has ended (on the session's executor).
void mark_ended(SessionControl& control);

// Completes once the task has ended; on any executor.
boost::asio::awaitable<void> until_ended(SessionControl& control);

}  // namespace kiv::host
