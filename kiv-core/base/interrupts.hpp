#pragma once
// Ctrl+C, and what else asks a program to stop gracefully (SIGTERM on Linux;
// Ctrl+Break and closing the console window on Windows). Taking them over
// early (before anything is started that must not be left behind) means a
// request that arrives meanwhile is held until the program waits for it,
// instead of ending the process on the spot.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace kiv {

// What the OS needs to deliver the requests to one event loop (per OS).
struct InterruptWatch;

// Requests taken over for a program; empty when Ctrl+C could not be taken
// over (the other requests are not essential).
struct Interrupts {
  std::shared_ptr<InterruptWatch> watch;
  bool caught() const { return watch != nullptr; }
};

// Takes the requests over, delivering them on `ex`.
Interrupts catch_interrupts(const boost::asio::any_io_executor& ex);

// Completes at the next request, and at once when they could not be taken
// over (nothing else would ever stop the program gracefully).
boost::asio::awaitable<void> interrupted(Interrupts& interrupts);

}  // namespace kiv
