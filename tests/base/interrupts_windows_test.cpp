// The console handler's path: each console event reaches every event loop
// that waits for requests, and a closed console holds the handler until the
// program has stopped.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/interrupts.hpp"
#include "base/interrupts_windows.hpp"
#include "support/rerun_windows.hpp"

namespace asio = boost::asio;
namespace events = kiv::console_events;

namespace {

// One loop with its requests taken over and one wait started on it.
struct Waiter {
  asio::io_context io;
  kiv::Interrupts interrupts = kiv::catch_interrupts(io.get_executor());
  bool ended = false;
  Waiter() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await kiv::interrupted(interrupts);
          ended = true;
        },
        asio::detached);
    io.poll();  // the wait is now parked
  }
  // Runs what is ready, without blocking: what the handler posted has been queued.
  bool ended_now() {
    io.poll();
    return ended;
  }
};

}  // namespace

// Ctrl+C and Ctrl+Break are taken, reach every loop, and return at once
// (the program goes on and stops by itself).
TEST(ConsoleEventsTest, InterruptReachesEveryLoop) {
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(event);
    Waiter first, second;
    ASSERT_TRUE(first.interrupts.caught());
    ASSERT_FALSE(first.ended_now());
    EXPECT_TRUE(events::console_event(event));
    EXPECT_TRUE(first.ended_now());
    EXPECT_TRUE(second.ended_now());
  }
}

// A request that comes before anyone waits (the program still starting) is
// kept for the next wait, and one request ends one wait only.
TEST(ConsoleEventsTest, RequestBeforeTheWaitIsHeldForIt) {
  asio::io_context io;
  kiv::Interrupts interrupts = kiv::catch_interrupts(io.get_executor());
  ASSERT_TRUE(interrupts.caught());
  EXPECT_TRUE(events::console_event(CTRL_C_EVENT));
  io.poll();
  int ended = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await kiv::interrupted(interrupts);
          ++ended;
        },
        asio::detached);
  io.restart();  // the first poll ran out of work
  io.poll();
  EXPECT_EQ(ended, 1);
}

// Events that are not requests to stop, and any event once nobody waits,
// go to the system's default handling.
TEST(ConsoleEventsTest, OtherEventsAndNoWaitersAreNotTaken) {
  {
    Waiter waiter;
    EXPECT_FALSE(events::console_event(7));  // no such control event
    EXPECT_FALSE(waiter.ended_now());
  }
  // The waiter's loop and watch are gone.
  EXPECT_FALSE(events::console_event(CTRL_C_EVENT));
}

// Closing the console (and log-off, shut-down): the system ends the process
// as soon as the handler returns, so the handler stays while the loop gets
// the request and the program stops; only the end of the process (here the
// test's release) lets it go.
TEST(ConsoleEventsTest, ClosedConsoleHoldsTheHandlerUntilTheEnd) {
  for (DWORD event : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    SCOPED_TRACE(event);
    Waiter waiter;
    std::atomic<bool> returned{false};
    BOOL taken = FALSE;
    std::thread handler([&] {
      taken = events::console_event(event);
      returned = true;
    });
    // The loop gets the request while the handler is held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiter.ended && waiter.io.run_one_until(deadline) > 0) {
    }
    ASSERT_TRUE(waiter.ended);
    EXPECT_FALSE(returned.load());
    events::release_held_for_tests();
    handler.join();
    EXPECT_TRUE(taken);
  }
}

// The system's own delivery: a console control event raised on a console
// of its own reaches the handler installed by catch_interrupts, which hands
// it to the loop, and the process goes on. The child raises it on its
// console (an event can be sent only to processes sharing one).
TEST(ConsoleEventsChild, Report) {
  const auto out = kiv::test::report_path();
  if (!out) GTEST_SKIP() << "run by the console event tests only";
  const kiv::platform::Arguments args = kiv::platform::utf8_arguments(0, nullptr);
  const DWORD event = static_cast<DWORD>(std::stoul(args.argv[args.argc - 1]));
  Waiter waiter;
  std::ofstream file(*out, std::ios::binary);
  if (!waiter.interrupts.caught()) {
    file << "not caught\n";
    return;
  }
  if (!::GenerateConsoleCtrlEvent(event, 0)) {
    file << "GenerateConsoleCtrlEvent: " << ::GetLastError() << "\n";
    return;
  }
  // Well within the parent's bound for the whole child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!waiter.ended && waiter.io.run_one_until(deadline) > 0) {
  }
  file << (waiter.ended ? "interrupted" : "not interrupted") << "\n";
}

// Ctrl+C only: Wine's console raises no other event on request (Ctrl+Break
// takes the same path in the handler, checked above). A process started in
// a new process group starts with Ctrl+C ignored; the program takes it
// all the same, as it tells its user to stop it with Ctrl+C.
TEST(ConsoleEventsTest, SystemDeliversToTheLoop) {
  for (DWORD group : {DWORD{0}, DWORD{CREATE_NEW_PROCESS_GROUP}}) {
    SCOPED_TRACE(group);
    const auto report = kiv::test::rerun_for_report("ConsoleEventsChild.Report", std::to_wstring(CTRL_C_EVENT),
                                                    CREATE_NO_WINDOW | group);
    EXPECT_EQ(report, std::vector<std::string>{"interrupted"});
  }
}
