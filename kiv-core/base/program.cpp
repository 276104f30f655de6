#include "base/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/utf8.hpp"

namespace asio = boost::asio;

namespace kiv {

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void run_command_and_exit(EventLoops& loops, asio::awaitable<Status> command) {
  auto future = asio::co_spawn(loops.first(), std::move(command), asio::use_future);
  Status outcome;
  try {
    outcome = future.get();
  } catch (const std::exception& e) {
    // Commands return errors as values; an exception here is a defect, but it
    // still gets the normal error line and status instead of an abort.
    outcome = make_error("internal error: {}", e.what());
  }
  if (outcome) exit_now(0);
  std::cout.flush();
  // A cause may quote a peer or the relay (a close reason): one line, no control characters.
  std::cerr << "error: " << utf8::printable(outcome.error().chain()) << "\n";
  exit_now(exit_status(outcome.error()));
}

}  // namespace kiv
