/*
 * Runs one thread per io_context and hands out the loops' executors in rotation.
 */
#include "kiv/event_loops.hpp"

#include <algorithm>

namespace kiv {

EventLoops::EventLoops(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // Concurrency hint 1: each loop is only ever run by its one thread.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without a guard, run() would return at once on a loop that has no work yet.
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

EventLoops::~EventLoops() {
  // stop() ends run() despite the guards; joining first would wait forever.
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::any_io_executor EventLoops::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

// hardware_concurrency() may return 0 when unknown.
unsigned default_loop_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace kiv
