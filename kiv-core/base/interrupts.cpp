/*
 * Registers the two stop signals on a set the caller owns, then waits on that set in a coroutine,
 * which the first step's result can skip.
 */
#include "base/interrupts.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv {

bool catch_interrupts(boost::asio::signal_set& signals) {
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) return false;
  signals.add(SIGTERM, ec);
  return true;
}

boost::asio::awaitable<void> interrupted(boost::asio::signal_set& signals, bool caught) {
  if (!caught) co_return;
  (void)co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace kiv
