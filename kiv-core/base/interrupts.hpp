#pragma once
// Ctrl+C and SIGTERM for programs that stop gracefully. Taking them over early
// (before anything is started that must not be left behind) means a signal
// that arrives meanwhile is held until the program waits for it, instead of
// ending the process on the spot.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace kiv {

// Adds SIGINT and SIGTERM to `signals`. False when SIGINT could not be taken
// over; SIGTERM (a service manager's stop) is not essential.
bool catch_interrupts(boost::asio::signal_set& signals);

// Completes at the next Ctrl+C or SIGTERM, and at once when they could not be
// taken over (nothing else would ever stop the program gracefully).
boost::asio::awaitable<void> interrupted(boost::asio::signal_set& signals, bool caught);

}  // namespace kiv
