#pragma once
// A pool of single-threaded event loops, one thread each.
//
// Everything one session does (relay connection, tunnel, dispatcher, its
// bridges and their browser connections) runs on one loop, so handing a
// message from one task to the next never wakes another thread; separate
// sessions run in parallel on separate loops. On one shared multi-threaded
// loop every hand-over between strands tends to wake an idle thread, which
// costs far more than the work it hands over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kiv {

class EventLoops {
 public:
  // `count` loops (at least one), each run by its own thread from now on.
  explicit EventLoops(unsigned count);
  // Threads are detached by the programs' immediate exit; stopping them here
  // is for tests and benchmarks.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& first() { return *loops_.front(); }
  // The loops in turn, for spreading independent tasks; safe from any thread.
  boost::asio::any_io_executor next();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// One loop per processor.
unsigned default_loop_count();

// An executor on which the handlers given to it never run at the same time:
// `ex` itself when it is one of these loops or already a strand, else a new
// strand on it. Tasks on one loop then share it without the cost of a strand
// on every resumption, and tasks elsewhere (a multi-threaded pool) still get
// their strand.
boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor ex);

// Whether the calling thread is the one running `ex`'s handlers now (for
// executors serial_executor returns). False when it cannot tell.
bool running_in_this_thread(const boost::asio::any_io_executor& ex);

}  // namespace kiv
