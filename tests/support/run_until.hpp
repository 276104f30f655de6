#pragma once
// Runs a test's loop until something it waits for has happened.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace kiv::test {

// Runs `io` one handler at a time until `done` holds, for at most `limit`;
// whether it holds in the end.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  return done();
}

}  // namespace kiv::test
