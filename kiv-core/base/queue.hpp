#pragma once
// First-in-first-out queues between tasks (many senders, one receiver) that
// drain before they report closed.
//
// Asio's channels discard buffered values on close(), so a consumer that was
// behind would lose them. Here the senders share one count instead: when the
// last sender handle goes away an end marker is queued behind everything that
// was sent, and the receiver reports "closed" only when it reaches that
// marker. Dropping the receiver closes the channel, so every waiting and
// future send fails and the item is discarded.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/await.hpp"

namespace kiv {

namespace queue_detail {

// Items travel as optional<T>; an empty optional is the end marker.
template <class T>
using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

// The channel plus the receiver's "gone" flag. The mutex only orders a send's
// start against the receiver going away: without it a send could start
// waiting on a full channel just after the receiver cancelled the waiting
// sends, and then wait forever. It is never held across a wait.
template <class T>
struct Core {
  Core(const boost::asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}

  // Fails every waiting and later send. Channel close() alone would leave
  // waiting sends pending, so they are cancelled first.
  void shut() {
    std::lock_guard lock(mutex);
    if (receiver_gone) return;
    receiver_gone = true;
    channel.cancel();
    channel.close();
  }

  // Leaves `value` as it was when there is no room (the channel moves from
  // it only when it takes it), so the caller can still wait with it.
  bool try_send(std::optional<T>& value) {
    std::lock_guard lock(mutex);
    return !receiver_gone && channel.try_send(boost::system::error_code{}, std::move(value));
  }

  Channel<T> channel;
  std::mutex mutex;
  bool receiver_gone = false;
};

// Completes with an error once the receiver is gone; waits while the channel is full.
template <class T>
boost::asio::awaitable<boost::system::error_code> send_to(std::shared_ptr<Core<T>> core, std::optional<T> value) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Core<T>> c, std::optional<T> v) {
        std::unique_lock lock(c->mutex);
        if (c->receiver_gone) {
          lock.unlock();
          auto ex = boost::asio::get_associated_executor(handler, c->channel.get_executor());
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(boost::asio::experimental::error::channel_closed));
          });
          return;
        }
        // Channel completions are always posted, so nothing runs under the lock.
        c->channel.async_send(boost::system::error_code{}, std::move(v), std::move(handler));
      },
      token, std::move(core), std::move(value));
  co_return ec;
}

// Shared by every copy of one queue's sender handles; its destructor runs
// when the last handle is gone.
template <class T>
struct SenderCount {
  explicit SenderCount(std::shared_ptr<Core<T>> c) : core(std::move(c)) {}
  SenderCount(const SenderCount&) = delete;
  SenderCount& operator=(const SenderCount&) = delete;
  ~SenderCount() {
    // The end marker goes through a task on the channel's executor rather
    // than straight into the channel: this destructor may run while the
    // executor's context is being torn down, when the channel's bookkeeping
    // of waiting receivers is no longer trustworthy. The task then never runs.
    // It also waits for room when the buffer is full, and gives up when the
    // receiver goes away (the channel closes).
    try {
      auto c = core;
      boost::asio::co_spawn(
          c->channel.get_executor(),
          [c]() -> boost::asio::awaitable<void> {
            std::optional<T> end_marker;
            co_await send_to<T>(c, std::move(end_marker));
          },
          boost::asio::detached);
    } catch (...) {
      // Out of memory: the receiver then never sees the end; nothing else to do here.
    }
  }
  std::shared_ptr<Core<T>> core;
};

}  // namespace queue_detail

// One sending end. Copies share the count: the queue ends once every copy is gone.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::Core<T>> core)
      : count_(std::make_shared<queue_detail::SenderCount<T>>(std::move(core))) {}

  explicit operator bool() const { return count_ != nullptr; }
  // Drops this handle (the queue ends when it was the last one).
  void reset() { count_.reset(); }

  // Waits while the queue is full. False once the receiver is gone: the item
  // is then discarded.
  boost::asio::awaitable<bool> send(T value) const {
    if (!count_) co_return false;
    // Named locals: GCC 12 mishandles temporaries inside a co_await expression.
    std::shared_ptr<queue_detail::Core<T>> core = count_->core;
    std::optional<T> item(std::move(value));
    // With room, the item goes in at once: waiting for a send that needs no
    // wait would still cost a trip through the event loop.
    if (core->try_send(item)) co_return true;
    auto ec = co_await queue_detail::send_to<T>(core, std::move(item));
    co_return !ec;
  }

  // Without waiting: false when the queue is full or its receiver is gone.
  bool try_send(T value) const {
    if (!count_) return false;
    std::optional<T> item(std::move(value));
    return count_->core->try_send(item);
  }

  // Without waiting, and `value` is moved from only when it went in, so a
  // caller can still send() it. Hot paths try this first: awaiting send()
  // costs a coroutine frame even when it does not wait.
  bool try_send_from(T& value) const {
    if (!count_) return false;
    std::optional<T> item(std::move(value));
    if (count_->core->try_send(item)) return true;
    value = std::move(*item);
    return false;
  }

 private:
  std::shared_ptr<queue_detail::SenderCount<T>> count_;
};

// What one receive produced: an item, the end of the queue, or nothing
// (the receive was cancelled before it took anything).
template <class T>
struct Received {
  enum class State { item, closed, nothing };
  State state = State::nothing;
  std::optional<T> value;
  bool has_item() const { return state == State::item; }
  bool closed() const { return state == State::closed; }
};

// The single receiving end. Dropping it closes the queue for the senders.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::Core<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&& o) noexcept : core_(std::move(o.core_)), ended_(o.ended_) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
      ended_ = o.ended_;
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  explicit operator bool() const { return core_ != nullptr; }

  // The next item; nullopt once every sender is gone and everything queued
  // has been taken.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto got = co_await receive();
    co_return std::move(got.value);
  }

  // The next item, the end of the queue, or nothing when cancelled.
  boost::asio::awaitable<Received<T>> receive() {
    if (!core_ || ended_) co_return Received<T>{Received<T>::State::closed, std::nullopt};
    // Something queued is taken at once, without a trip through the event loop.
    Received<T> ready = try_recv();
    if (ready.state != Received<T>::State::nothing) co_return ready;
    auto [ec, value] = co_await core_->channel.async_receive(await_tuple);
    co_return take(ec, std::move(value));
  }

  // For racing this queue against other events in a parallel group: an
  // operation completing with (error_code, optional<T>), to be passed to
  // take() afterwards. Nothing is lost when the race is lost: an item that
  // arrived anyway is in the group's results. Needs a live receiver.
  auto receive_op() { return core_->channel.async_receive(boost::asio::deferred); }

  Received<T> take(boost::system::error_code ec, std::optional<T> value) {
    using S = typename Received<T>::State;
    if (ended_) return {S::closed, std::nullopt};
    if (!ec && value) return {S::item, std::move(value)};
    if (!ec || ec == boost::asio::experimental::error::channel_closed) {
      // Every sender is gone and the queue is drained. Closing the channel
      // makes any later receive complete at once.
      ended_ = true;
      if (core_) core_->shut();
      return {S::closed, std::nullopt};
    }
    return {S::nothing, std::nullopt};  // cancelled before anything was taken
  }

  // Closes the queue for the senders, as dropping the receiver does, and
  // ends a receive waiting in another task (it reports nothing); receives
  // after that report closed. For a consumer that stops from outside its
  // receive loop.
  void shut() {
    if (core_) core_->shut();
  }

  // Without waiting: an item, closed, or nothing when the queue is empty.
  Received<T> try_recv() {
    using S = typename Received<T>::State;
    if (!core_ || ended_) return {S::closed, std::nullopt};
    Received<T> out;
    core_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      out = take(ec, std::move(value));
    });
    return out;
  }

 private:
  void close() {
    if (core_) core_->shut();
    core_.reset();
  }
  std::shared_ptr<queue_detail::Core<T>> core_;
  bool ended_ = false;
};

template <class T>
struct Queue {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

// A bounded queue: a sender waits while `capacity` items are queued.
template <class T>
Queue<T> make_queue(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  auto core = std::make_shared<queue_detail::Core<T>>(ex, capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

// A queue whose senders never wait.
template <class T>
Queue<T> make_unbounded_queue(const boost::asio::any_io_executor& ex) {
  return make_queue<T>(ex, std::numeric_limits<std::size_t>::max());
}

}  // namespace kiv
