// Loops that work in passes: the reactor is polled once per pass, and
// nothing that became ready meanwhile is lost.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "base/end_of_pass.hpp"
#include "support/in_passes.hpp"
#include "support/test_servers.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;

// A task that posts a long chain of handlers (as forwarding a burst of
// messages does) polls the reactor once per pass, not once per handler.
TEST(EndOfPass, ChainOfHandlersPollsTheReactorOncePerPass) {
  constexpr std::uint64_t kChain = 4 * end_of_pass::kMaxHandlersPerPass;
  const std::uint64_t polls = test::run_in_passes([]() -> asio::awaitable<std::uint64_t> {
    // The loop has a reactor once something waits on it, as every program's loop does.
    asio::steady_timer idle(co_await asio::this_coro::executor);
    const std::uint64_t before = end_of_pass::reactor_polls();
    for (std::uint64_t i = 0; i < kChain; ++i) co_await asio::post(asio::use_awaitable);
    co_return end_of_pass::reactor_polls() - before;
  }());
  // Each full pass ends and the next one polls; none polls per handler.
  EXPECT_GE(polls, kChain / end_of_pass::kMaxHandlersPerPass - 1);
  EXPECT_LE(polls, kChain / end_of_pass::kMaxHandlersPerPass + 2);
}

// On a loop that always has another handler ready, socket data and timers
// that became ready while polls were skipped still come through.
TEST(EndOfPass, BusyLoopStillGetsReadinessAndTimers) {
  const bool done = test::run_in_passes([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto spinning = co_await test::keep_loop_busy();
    auto [a, b] = co_await test::loopback_sockets();
    const std::string sent(1000, 'x');
    std::string got(sent.size(), '\0');
    for (int round = 0; round < 20; ++round) {
      co_await asio::async_write(a, asio::buffer(sent), asio::use_awaitable);
      co_await asio::async_read(b, asio::buffer(got), asio::use_awaitable);
      asio::steady_timer due(ex, std::chrono::steady_clock::now());
      co_await due.async_wait(asio::use_awaitable);
    }
    *spinning = false;
    co_return got == sent;
  }());
  EXPECT_TRUE(done);
}

// What the end of a pass does (a send, typically) may post a completion at
// once. It runs in that same pass: leaving it to the next would cost a poll
// of the reactor that finds nothing before the loop goes to sleep.
TEST(EndOfPass, CompletionsPostedAtTheEndOfAPassRunWithoutAnotherPoll) {
  struct Seen {
    std::uint64_t polls_when_deferred_ran = 0;
    std::uint64_t polls_when_completion_ran = 0;
    asio::steady_timer* wake = nullptr;
  };
  const Seen seen = test::run_in_passes([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    auto state = std::make_shared<Seen>();
    state->wake = &wake;
    end_of_pass::defer(
        [](void* p) {
          auto* s = static_cast<Seen*>(p);
          s->polls_when_deferred_ran = end_of_pass::reactor_polls();
          asio::post(s->wake->get_executor(), [s] {
            s->polls_when_completion_ran = end_of_pass::reactor_polls();
            s->wake->cancel();
          });
        },
        state);
    (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *state;
  }());
  EXPECT_EQ(seen.polls_when_completion_ran, seen.polls_when_deferred_ran);
}

}  // namespace
}  // namespace kiv
