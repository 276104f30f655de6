// Ctrl+C and SIGTERM, taken over for a graceful stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "base/interrupts.hpp"

namespace asio = boost::asio;

namespace {

// Whether waiting for an interrupt ends (within a generous bound).
bool wait_ends(asio::io_context& io, kiv::Interrupts& interrupts) {
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await kiv::interrupted(interrupts);
        ended = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  return ended;
}

}  // namespace

// A signal that arrives before anyone waits for it (the program is still
// starting) neither ends the process nor gets lost: the next wait sees it.
// Without the handler nothing would ever stop the program gracefully, so
// the wait then ends at once.
TEST(InterruptsTest, SignalBeforeTheWaitIsHeldForIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    asio::io_context io;
    kiv::Interrupts interrupts = kiv::catch_interrupts(io.get_executor());
    ASSERT_TRUE(interrupts.caught());
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(wait_ends(io, interrupts));
  }
  asio::io_context io;
  kiv::Interrupts untouched;
  EXPECT_TRUE(wait_ends(io, untouched));
}
