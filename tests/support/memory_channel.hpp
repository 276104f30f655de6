#pragma once
// An in-memory MessageChannel pair for tests: what one end sends, the other
// receives, in order. The link must be dropped before its io_context. Either end can hang up, after which the other end's
// receive fails with "connection closed" once the queued messages are taken.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/message_channel.hpp"

namespace kiv::test {

// One direction. A std::nullopt in the queue marks the end, because closing an
// Asio channel would discard what is still buffered.
struct MemoryPipe {
  explicit MemoryPipe(boost::asio::any_io_executor ex) : queue(ex, 1024) {}
  boost::asio::experimental::channel<void(boost::system::error_code, std::optional<Bytes>)> queue;
  std::vector<Bytes> sent;  // everything sent into this pipe, for inspection
  bool closed = false;
};

struct MemoryLink {
  std::shared_ptr<MemoryPipe> a_to_b;
  std::shared_ptr<MemoryPipe> b_to_a;
  MessageChannel a;
  MessageChannel b;

  // End `a` hangs up: `b` sees "connection closed" after the queued messages.
  void close_a() { close(*a_to_b); }
  void close_b() { close(*b_to_a); }

 private:
  static void close(MemoryPipe& pipe) {
    if (!pipe.closed) pipe.closed = pipe.queue.try_send(boost::system::error_code{}, std::nullopt);
  }
};

inline MessageChannel memory_end(std::shared_ptr<MemoryPipe> out, std::shared_ptr<MemoryPipe> in) {
  namespace asio = boost::asio;
  MessageChannel ch;
  ch.send_message = [out](Bytes message) -> asio::awaitable<Status> {
    if (out->closed) co_return make_error("connection closed");
    out->sent.push_back(message);
    auto [ec] = co_await out->queue.async_send(boost::system::error_code{}, std::optional<Bytes>(std::move(message)),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return os_error(ec);
    co_return Ok{};
  };
  ch.recv_message = [in]() -> asio::awaitable<Result<Bytes>> {
    auto [ec, message] = co_await in->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return os_error(ec);
    if (!message) {
      // Keep the end marker for later receives.
      in->queue.try_send(boost::system::error_code{}, std::nullopt);
      co_return make_error("connection closed");
    }
    co_return std::move(*message);
  };
  return ch;
}

inline MemoryLink memory_link(boost::asio::any_io_executor ex) {
  MemoryLink link{std::make_shared<MemoryPipe>(ex), std::make_shared<MemoryPipe>(ex), {}, {}};
  link.a = memory_end(link.a_to_b, link.b_to_a);
  link.b = memory_end(link.b_to_a, link.a_to_b);
  return link;
}

// Starts `task` on `io`; the result appears once it has finished (run the
// context first). An exception escaping the task is rethrown from run().
template <class T>
std::shared_ptr<std::optional<T>> spawn_result(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      io,
      [out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out->emplace(co_await std::move(t)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return out;
}

}  // namespace kiv::test
