#include "session_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace kiv::host {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

SessionControl::SessionControl(asio::any_io_executor session_executor)
    : executor(std::move(session_executor)),
      wake(executor, asio::steady_timer::time_point::max()),
      ended_signal(executor, 0) {}

void request_stop(const std::shared_ptr<SessionControl>& control) {
  asio::post(control->executor, [control] {
    control->stop_requested = true;
    control->wake.cancel();
  });
}

asio::awaitable<void> stop_requested(SessionControl& control) {
  while (!control.stop_requested) {
    (void)co_await control.wake.async_wait(kTuple);
    // Cancelled instead: the session ended first.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void mark_ended(SessionControl& control) {
  control.ended = true;
  control.ended_signal.close();
}

asio::awaitable<void> until_ended(SessionControl& control) {
  if (control.ended) co_return;
  // A closed channel completes every receive at once, later ones too.
  (void)co_await control.ended_signal.async_receive(kTuple);
}

}  // namespace kiv::host
