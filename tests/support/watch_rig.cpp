/*
 * Runs coroutine waits on a file watch from plain test code: wait_for until the wait ends,
 * change_waiting only as far as ready work goes, then cancelling it. check_watch_case calls
 * change_waiting before and after the change, on one watch.
 */
#include "support/watch_rig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "support/run_until.hpp"

namespace asio = boost::asio;

namespace kiv::test {

Status wait_for(asio::io_context& io, FileWatch& w, const Wait& wait) {
  std::optional<Status> outcome;
  asio::co_spawn(io, wait(w), [&](std::exception_ptr e, Status s) {
    outcome = e ? Status(make_error("exception")) : std::move(s);
  });
  if (!run_until(io, [&] { return outcome.has_value(); })) return make_error("no change within 10 s");
  return *outcome;
}

std::optional<Status> WatchRig::change_waiting(const Wait& wait) {
  caught_up();
  std::optional<Status> outcome;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, wait(*watch), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status s) {
                   outcome = e ? Status(make_error("exception")) : std::move(s);
                 }));
  // A context that ran out of work stays stopped and polls nothing until restarted, hence a
  // restart before each poll.
  io.restart();
  io.poll();
  if (outcome) return outcome;
  // The handler writes to this frame's outcome, so the cancelled wait must end in the poll below,
  // before the return.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(outcome.has_value()) << "a cancelled wait did not end";
  return std::nullopt;
}

void check_watch_case(const WatchCase& c) {
  SCOPED_TRACE(c.what);
  WatchRig rig;
  if (c.before) c.before(rig.file);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  EXPECT_FALSE(rig.change_waiting()) << "a change before any";
  c.change(rig.file);
  auto waiting = rig.change_waiting();
  EXPECT_EQ(waiting.has_value(), c.seen);
  if (waiting) {
    EXPECT_TRUE(*waiting) << waiting->error().chain();
  }
  make_removable(rig.file);
}

}  // namespace kiv::test
