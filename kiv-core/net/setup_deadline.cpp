/*
 * Puts one time limit over a sequence of setup steps. Each step registers a callback that aborts
 * it; when the timer fires, the current callback runs and the state is marked expired. Timer
 * handler and steps share that state without a lock, so they must run on one serial executor.
 */
#include "net/setup_deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace kiv::net {

struct SetupDeadline::State {
  explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
  std::string what;
  std::chrono::milliseconds limit{};
  std::string step = "setup";
  std::function<void()> abort;
  std::uint64_t step_id = 0;
  bool expired = false;
  bool armed = true;
};

SetupDeadline::SetupDeadline(boost::asio::any_io_executor ex, std::string what, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(std::move(ex))) {
  state_->what = std::move(what);
  state_->limit = limit;
  state_->timer.expires_after(limit);
  // The handler holds the state, so it may safely run after this object has
  // gone; `armed` tells it whether anyone still cares.
  state_->timer.async_wait([state = state_](boost::system::error_code ec) {
    // `ec` covers a cancelled timer; `armed` covers a handler already queued with success when the
    // destructor cancelled.
    if (ec || !state->armed) return;
    // Set before the abort runs, so whatever that wakes already sees the deadline as expired.
    state->expired = true;
    if (auto abort = std::move(state->abort)) abort();
  });
}

SetupDeadline::~SetupDeadline() {
  state_->armed = false;
  state_->abort = nullptr;
  state_->timer.cancel();
}

SetupDeadline::Step::~Step() {
  // Only the newest step may clear the callback: if step 2 began before step 1 was destroyed, the
  // ids differ and step 2's callback stays.
  if (state_ && state_->step_id == id_) state_->abort = nullptr;
}

SetupDeadline::Step SetupDeadline::step(SetupDeadline* deadline, std::string_view name, std::function<void()> abort) {
  // Without a deadline the step holds no state, and its destructor does nothing.
  if (!deadline) return Step(nullptr, 0);
  return deadline->step(name, std::move(abort));
}

SetupDeadline::Step SetupDeadline::step(std::string_view name, std::function<void()> abort) {
  // The name outlives its step, so `timeout_error` reports the step entered last.
  state_->step = std::string(name);
  state_->abort = std::move(abort);
  // A step entered after the limit passed is ended at once.
  if (state_->expired && state_->abort) std::exchange(state_->abort, nullptr)();
  return Step(state_, ++state_->step_id);
}

bool SetupDeadline::expired() const { return state_->expired; }

Error SetupDeadline::timeout_error() const {
  return make_error("{} timed out after {} ({})", state_->what, duration_text(state_->limit), state_->step);
}

// 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace kiv::net
