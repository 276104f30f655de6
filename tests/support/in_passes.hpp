#pragma once
// Runs a task on a loop of its own that works in passes, as the programs'
// loops do, and keeps a loop busy so that its passes never run dry.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "base/end_of_pass.hpp"
#include "support/test_servers.hpp"

namespace kiv::test {

// A task that does not finish within the bound ends the binary.
template <class T>
T run_in_passes(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(1);
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(io, std::move(task), [promise, &io](std::exception_ptr e, T value) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value(std::move(value));
    io.stop();
  });
  std::thread loop([&io] { end_of_pass::run_in_passes(io); });
  if (future.wait_for(generous_bound) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish within %llds\n", static_cast<long long>(generous_bound.count()));
    std::abort();
  }
  loop.join();
  return future.get();
}

// Starts a task on the calling task's loop that always has another handler
// ready, until the returned flag is set to false.
inline boost::asio::awaitable<std::shared_ptr<bool>> keep_loop_busy() {
  auto spinning = std::make_shared<bool>(true);
  // The executor first, in a statement of its own: a co_await in the same
  // expression as the lambda temporary trips GCC 12.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [spinning]() -> boost::asio::awaitable<void> {
        while (*spinning) co_await boost::asio::post(boost::asio::use_awaitable);
      },
      boost::asio::detached);
  co_return spinning;
}

}  // namespace kiv::test
