// The part of watching a file that is the same on every OS.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "base/file_watch.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv {

asio::awaitable<Status> settled_change(FileWatch& watch, SettleTimes times) {
  using Clock = std::chrono::steady_clock;
  KIV_CO_CHECK(co_await next_change(watch));
  const auto latest = Clock::now() + times.longest;
  asio::steady_timer quiet(co_await asio::this_coro::executor);
  for (;;) {
    quiet.expires_at(std::min(Clock::now() + times.quiet, latest));
    // A change the losing wait read is kept by the watch for the next call.
    auto first = co_await (next_change(watch) || quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return Ok{};
    KIV_CO_CHECK(std::get<0>(std::move(first)));
    if (Clock::now() >= latest) co_return Ok{};
  }
}

}  // namespace kiv
