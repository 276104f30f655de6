// Linux: SIGINT and SIGTERM through a signal set on the loop.
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/interrupts.hpp"

namespace kiv {

struct InterruptWatch {
  explicit InterruptWatch(const boost::asio::any_io_executor& ex) : signals(ex) {}
  boost::asio::signal_set signals;
};

Interrupts catch_interrupts(const boost::asio::any_io_executor& ex) {
  auto watch = std::make_shared<InterruptWatch>(ex);
  boost::system::error_code ec;
  watch->signals.add(SIGINT, ec);
  if (ec) return {};
  // A service manager's stop: not essential.
  watch->signals.add(SIGTERM, ec);
  return {std::move(watch)};
}

boost::asio::awaitable<void> interrupted(Interrupts& interrupts) {
  if (!interrupts.caught()) co_return;
  (void)co_await interrupts.watch->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace kiv
