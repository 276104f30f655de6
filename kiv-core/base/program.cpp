#include "base/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>

#include "base/end_of_pass.hpp"
#include "base/utf8.hpp"

namespace asio = boost::asio;

namespace kiv {

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

// What the command wrote last may still wait for the end of its loop's pass
// (see CoalescingStream): the process ends only after that pass, or after a
// short bound should the loop be stuck.
void let_the_pass_end(EventLoops& loops) {
  auto passed = std::make_shared<std::promise<void>>();
  auto done = passed->get_future();
  asio::post(loops.first(), [passed] {
    if (!end_of_pass::deferring()) {
      passed->set_value();
      return;
    }
    end_of_pass::defer([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, passed);
  });
  (void)done.wait_for(std::chrono::seconds(2));
}

}  // namespace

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
  let_the_pass_end(loops);
  if (outcome) exit_now(0);
  std::cout.flush();
  // A cause may quote a peer or the relay (a close reason): one line, no control characters.
  std::cerr << "error: " << utf8::printable(outcome.error().chain()) << "\n";
  exit_now(exit_status(outcome.error()));
}

}  // namespace kiv
