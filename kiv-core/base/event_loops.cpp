#include "base/event_loops.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>

#include "base/end_of_pass.hpp"

namespace kiv {

namespace asio = boost::asio;

namespace {

// Marks an io_context as one of these loops: run by exactly one thread.
struct OneThreadMark : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

using AnyStrand = asio::strand<asio::any_io_executor>;
using LoopStrand = asio::strand<asio::io_context::executor_type>;
using PoolStrand = asio::strand<asio::thread_pool::executor_type>;

bool is_one_thread_loop(const asio::any_io_executor& ex) {
  if (!ex.target<asio::io_context::executor_type>()) return false;
  return asio::has_service<OneThreadMark>(asio::query(ex, asio::execution::context));
}

}  // namespace

EventLoops::EventLoops(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // Concurrency hint 1: each loop is only ever run by its one thread.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    asio::make_service<OneThreadMark>(*loops_.back());
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { end_of_pass::run_in_passes(*io); });
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::any_io_executor EventLoops::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

asio::any_io_executor serial_executor(asio::any_io_executor ex) {
  if (ex.target<AnyStrand>() || ex.target<LoopStrand>() || ex.target<PoolStrand>() || is_one_thread_loop(ex)) return ex;
  return asio::make_strand(std::move(ex));
}

bool running_in_this_thread(const asio::any_io_executor& ex) {
  // A loop's own executor first: it is what the programs' streams use, and
  // each type that does not match costs a comparison of type names.
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) return loop->running_in_this_thread();
  if (const auto* s = ex.target<AnyStrand>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<LoopStrand>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<PoolStrand>()) return s->running_in_this_thread();
  return false;
}

unsigned default_loop_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace kiv
