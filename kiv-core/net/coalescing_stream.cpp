// Background sends of the coalescing stream layer.

#include "net/coalescing_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/end_of_pass.hpp"
#include "base/event_loops.hpp"

namespace kiv::coalescing_detail {

namespace {

constexpr std::size_t kKeptCapacity = 16 * 1024;

void release_if_large(GrowableBytes& buffer) {
  if (buffer.capacity() > kKeptCapacity) buffer = GrowableBytes();
}

// Lets each send take the whole rest of the buffer: asio's own default
// stops at 64 KiB per system call, which would send a message just over that
// size in two calls, and two segments where the last one is nearly empty.
std::size_t send_everything(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The event loop an executor runs its handlers on directly, with or without
// work tracking; null for anything else (a strand, a thread pool). Both types
// are named through asio's public properties, whatever its version.
using LoopExecutor = boost::asio::io_context::executor_type;
using TrackingLoopExecutor = std::decay_t<decltype(boost::asio::require(
    std::declval<LoopExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
static_assert(!std::is_same_v<LoopExecutor, TrackingLoopExecutor>);

boost::asio::io_context* loop_of(const boost::asio::any_io_executor& ex) {
  if (auto* e = ex.target<LoopExecutor>()) return &e->context();
  if (auto* e = ex.target<TrackingLoopExecutor>()) return &e->context();
  return nullptr;
}

}  // namespace

boost::asio::io_context* State::same_loop(const boost::asio::any_io_executor& handler_ex) {
  boost::asio::io_context* mine = loop_of(next.get_executor());
  return mine && loop_of(handler_ex) == mine ? mine : nullptr;
}

void State::start_send() {
  in_flight = true;
  handed += pending.size();
  std::swap(pending, sending);
  // What waited is on its way: writers that wait for room may go on.
  if (!room_waiters.empty()) notify_room();
  boost::asio::async_write(next, boost::asio::buffer(sending.contents().data(), sending.size()), send_everything,
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_sent(ec); });
}

void State::flush_before_close() {
  // Written data that only waits for the end of the pass was, as far as
  // the writer knows, sent: a connection closed right after a write (say,
  // a last command) must not lose it. Without waiting, since the caller is
  // closing: a socket that takes none of it loses it, as it would a send in
  // progress.
  if (in_flight || pending.empty() || !next.socket().is_open()) return;
  boost::system::error_code ec;
  next.socket().non_blocking(true, ec);
  if (ec) return;
  const std::size_t n = next.socket().send(boost::asio::buffer(pending.contents().data(), pending.size()), 0, ec);
  if (ec) return;
  pending.consume(n);
  handed += n;
  taken += n;
  notify_taken();
}

void State::send_soon() {
  // Deferred only on the loop this stream belongs to, which works in passes:
  // it runs on the stream's own thread.
  if (!end_of_pass::deferring() || !running_in_this_thread(next.get_executor())) {
    start_send();
    return;
  }
  if (pending.size() >= kSendAtOnce) {
    if (send_posted) return;
    send_posted = true;
    boost::asio::post(next.get_executor(), [self = shared_from_this()] {
      self->send_posted = false;
      self->start_send_if_due();
    });
    return;
  }
  if (send_deferred) return;
  send_deferred = true;
  end_of_pass::defer(&State::deferred_send, shared_from_this());
}

void State::deferred_send(void* state) {
  auto* st = static_cast<State*>(state);
  st->send_deferred = false;
  st->start_send_if_due();
}

void State::start_send_if_due() {
  // A send may have started meanwhile (the buffer filled up), and a failed
  // one has dropped what was pending.
  if (!in_flight && !pending.empty()) start_send();
}

void State::on_sent(boost::system::error_code ec) {
  in_flight = false;
  if (!ec) taken += sending.size();
  sending.clear();
  if (ec) {
    failure = ec;
    pending = GrowableBytes();
    sending = GrowableBytes();
    fail_waiting(ec);
    notify_sent();
    notify_room();
    notify_taken();
    return;
  }
  if (!taken_waiters.empty()) notify_taken();
  admit_waiting();
  if (!pending.empty()) {
    // By the same rule as a write: what a writer is still adding to (its
    // completions run interleaved with this one) goes with it.
    send_soon();
    return;
  }
  // Idle: a quiet connection keeps only a small buffer, whatever its last
  // burst needed.
  release_if_large(pending);
  release_if_large(sending);
  notify_sent();
}

void State::admit_waiting() {
  while (!waiting.empty() && pending.size() < kCoalesceLimit) {
    Waiting w = std::move(waiting.front());
    waiting.pop_front();
    boost::asio::get_associated_cancellation_slot(w.handler).clear();
    const std::size_t n = w.copy_in(pending, kCoalesceLimit - pending.size());
    complete(std::move(w.handler), boost::system::error_code{}, n);
  }
}

void State::fail_waiting(boost::system::error_code ec) {
  auto failed = std::move(waiting);
  waiting.clear();
  for (auto& w : failed) {
    boost::asio::get_associated_cancellation_slot(w.handler).clear();
    complete(std::move(w.handler), ec, std::size_t{0});
  }
}

void State::cancel_waiting(std::uint64_t ticket) {
  auto it = std::find_if(waiting.begin(), waiting.end(), [ticket](const Waiting& w) { return w.ticket == ticket; });
  if (it == waiting.end()) return;
  Waiting w = std::move(*it);
  waiting.erase(it);
  // Runs inside the slot's own handler: it must not be cleared from here.
  complete(std::move(w.handler), boost::system::error_code(boost::asio::error::operation_aborted), std::size_t{0});
}

void State::notify_room() {
  auto waiters = std::move(room_waiters);
  room_waiters.clear();
  for (auto& w : waiters) complete(std::move(w), failure);
}

void State::notify_taken() {
  auto due = std::partition(taken_waiters.begin(), taken_waiters.end(),
                            [this](const auto& w) { return !failure && w.first > taken; });
  std::vector<std::pair<std::uint64_t, DoneHandler>> done(std::make_move_iterator(due),
                                                          std::make_move_iterator(taken_waiters.end()));
  taken_waiters.erase(due, taken_waiters.end());
  for (auto& w : done) complete(std::move(w.second), failure);
}

void State::notify_sent() {
  auto waiters = std::move(sent_waiters);
  sent_waiters.clear();
  for (auto& w : waiters) complete(std::move(w), failure);
}

}  // namespace kiv::coalescing_detail
