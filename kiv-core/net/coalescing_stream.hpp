#pragma once
// A TCP stream layer that sends writes in the background and in bulk.
//
// A write completes as soon as its bytes are copied into a buffer; the buffer
// goes to the socket in the background. On a loop that works in passes
// (base/end_of_pass) the send starts once the pass is over, so everything the
// tasks of one pass wrote leaves together; elsewhere it starts at once.
// Whatever is written while a send is in progress goes out together with the
// next one. Either way a burst of small WebSocket messages (or TLS records)
// costs one system call instead of one each, and the peer gets them in one
// read, without the layers above (WebSocket frames, TLS) knowing about it.
//
// Memory is bounded: at most `kCoalesceLimit` bytes wait besides the ones
// being sent; a write beyond that waits for the send in progress (and can be
// cancelled while it waits). A failed send fails every later write. The
// closing handshake (teardown) and `async_wait_sent` wait until everything
// written has been sent.
//
// Not thread-safe: like a socket, it is used from one strand. Closing it (or
// destroying it) first hands what waits for the end of the pass to the
// socket, as far as the socket takes it at once; a send already in progress
// is cut off.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/growable_bytes.hpp"

namespace kiv {

inline constexpr std::size_t kCoalesceLimit = 256 * 1024;
// From this many bytes waiting, a send starts without waiting for the end of
// the pass, so the socket gets busy while more is produced. It starts once the
// handlers already queued have run: asio's write hands a message over in
// pieces of at most 64 KiB, and the rest of a large one should leave with
// the first piece, not in a send (and a segment, and a read at the peer) of
// its own.
inline constexpr std::size_t kSendAtOnce = 16 * 1024;

namespace coalescing_detail {

using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Everything a background send needs; shared with the send in flight, so
// that it outlives the stream object if that goes first.
struct State : std::enable_shared_from_this<State> {
  explicit State(boost::beast::tcp_stream s) : next(std::move(s)) {}

  // A write that found the buffer full: its bytes, copied in later.
  struct Waiting {
    std::uint64_t ticket;  // tells which wait a cancellation is for
    std::function<std::size_t(GrowableBytes&, std::size_t room)> copy_in;
    WriteHandler handler;
  };

  boost::beast::tcp_stream next;
  // Grown by realloc: a vector would zero-fill what is about to be copied
  // over, and copy all of a large message again when its last few bytes
  // arrive in a write of their own.
  GrowableBytes pending;  // accepted, not yet handed to the socket
  GrowableBytes sending;  // handed to the socket, in flight
  bool in_flight = false;
  bool send_deferred = false;  // a send waits for the end of the loop's pass
  bool send_posted = false;    // a send waits for the handlers queued before it
  boost::system::error_code failure;
  // Oldest first. Usually at most one, but under TLS a read may write too
  // (alerts, key updates) while the stream's own write waits. A list, since
  // an empty deque already holds a block and a relay keeps thousands of
  // idle streams.
  std::list<Waiting> waiting;
  std::vector<DoneHandler> sent_waiters;
  std::vector<DoneHandler> room_waiters;  // wait for less than kCoalesceLimit to be waiting
  // Each waits for the socket to have taken everything up to its position.
  std::vector<std::pair<std::uint64_t, DoneHandler>> taken_waiters;
  std::uint64_t last_ticket = 0;
  std::uint64_t handed = 0;  // bytes handed to the socket so far (a send at a time)
  std::uint64_t taken = 0;   // of them, those it took

  bool idle() const { return !in_flight && pending.empty(); }

  // Posted, never run inside the initiating call. A handler that belongs to
  // this stream's own event loop (no strand in between) is queued there as
  // a plain function: asio's general path would wrap it in a dispatcher that
  // tracks work through two more type-erased executor copies, and that on
  // every write of every message.
  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    auto ex = next.get_executor();
    using HandlerExecutor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
    if constexpr (std::is_same_v<HandlerExecutor, boost::asio::any_io_executor>) {
      if (auto* loop = same_loop(boost::asio::get_associated_executor(handler, ex))) {
        boost::asio::post(*loop, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
        return;
      }
    }
    boost::asio::post(ex, boost::asio::append(std::move(handler), args...));
  }

  // The io_context behind `handler_ex` when it is this stream's own loop
  // executor, else null.
  boost::asio::io_context* same_loop(const boost::asio::any_io_executor& handler_ex);

  void start_send();
  void flush_before_close();
  void send_soon();
  static void deferred_send(void* state);
  void start_send_if_due();
  void on_sent(boost::system::error_code ec);
  void admit_waiting();
  void fail_waiting(boost::system::error_code ec);
  void cancel_waiting(std::uint64_t ticket);
  void notify_sent();
  void notify_room();
  void notify_taken();
};

template <class Buffers>
std::size_t append_buffers(GrowableBytes& to, const Buffers& buffers, std::size_t room) {
  const std::size_t n = std::min(room, boost::asio::buffer_size(buffers));
  const auto room_left = to.prepare(n);
  const std::size_t copied = boost::asio::buffer_copy(boost::asio::buffer(room_left.data(), room_left.size()), buffers);
  to.commit(copied);
  return copied;
}

}  // namespace coalescing_detail

class CoalescingStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = next_layer_type::socket_type;  // what asio's TLS stream asks of its next layer
  using executor_type = next_layer_type::executor_type;

  explicit CoalescingStream(boost::beast::tcp_stream next)
      : state_(std::make_shared<coalescing_detail::State>(std::move(next))) {}
  CoalescingStream(CoalescingStream&&) noexcept = default;
  CoalescingStream& operator=(CoalescingStream&& other) noexcept {
    if (this != &other) {
      shut();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~CoalescingStream() { shut(); }

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }
  lowest_layer_type& lowest_layer() noexcept { return state_->next.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return state_->next.socket(); }

  // Reads go to the socket as they are: the layers above size their reads.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes in place, without a completion: `fill(buffer)` appends to what
  // waits to be sent, and the send is arranged as for any write. The caller
  // bounds what it adds by looking at queued() first (a writer that finds
  // too much waiting awaits async_wait_room). False once sending has failed:
  // nothing is added then.
  template <class Fill>
  bool write_now(Fill&& fill) {
    auto& st = *state_;
    if (st.failure) return false;
    std::forward<Fill>(fill)(st.pending);
    if (!st.in_flight && !st.pending.empty()) st.send_soon();
    return true;
  }
  // Bytes written and not yet taken by the socket; of them, those not yet
  // handed to it (what async_wait_room waits to go below kCoalesceLimit).
  std::size_t backlog() const noexcept { return state_->pending.size() + state_->sending.size(); }
  std::size_t queued() const noexcept { return state_->pending.size(); }
  // Whether sending has failed (the connection is lost for writing), and why.
  bool write_failed() const noexcept { return static_cast<bool>(state_->failure); }
  boost::system::error_code write_error() const noexcept { return state_->failure; }

  // The synchronous forms asio's TLS stream writes through: a write never
  // waits (see write_now), and a read, which only a TLS renegotiation would
  // ask for during a write, is refused.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::size_t n = 0;
    const bool ok = write_now([&](GrowableBytes& to) {
      n = coalescing_detail::append_buffers(to, buffers, static_cast<std::size_t>(-1));
    });
    ec = ok ? boost::system::error_code{} : state_->failure;
    return ok ? n : 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }

  // Bytes written so far, and of them those the socket has taken: a frame
  // that ended at written() has left once taken() reaches that position.
  std::uint64_t written() const noexcept { return state_->handed + state_->pending.size(); }
  std::uint64_t taken() const noexcept { return state_->taken; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st, ConstBuffers b) {
          start_write(std::move(st), std::move(b), std::move(handler));
        },
        token, state_, buffers);
  }

  // Closes the socket; pending operations complete with an error. What was
  // written but waits for the end of the pass goes to the socket first.
  void close() {
    state_->flush_before_close();
    boost::system::error_code ignored;
    state_->next.socket().close(ignored);
  }

  // Completes once everything written so far has gone to the socket (or
  // sending failed: then with that error).
  template <class Token>
  auto async_wait_sent(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st) {
          if (st->idle() || st->failure) {
            auto failure = st->failure;
            st->complete(std::move(handler), failure);
            return;
          }
          st->sent_waiters.emplace_back(std::move(handler));
        },
        token, state_);
  }

  // Completes once less than kCoalesceLimit waits to be sent besides what
  // is being sent (at once if that is so now), or sending failed: then with
  // that error. For writers that bound what they add (write_now).
  template <class Token>
  auto async_wait_room(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st) {
          if (st->pending.size() < kCoalesceLimit || st->failure) {
            auto failure = st->failure;
            st->complete(std::move(handler), failure);
            return;
          }
          st->room_waiters.emplace_back(std::move(handler));
        },
        token, state_);
  }

  // Completes once the socket has taken what was written up to `position`
  // (a value of written()), at once if it has, or when sending failed: then
  // with that error.
  template <class Token>
  auto async_wait_taken(std::uint64_t position, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st, std::uint64_t at) {
          if (st->taken >= at || st->failure) {
            auto failure = st->failure;
            st->complete(std::move(handler), failure);
            return;
          }
          st->taken_waiters.emplace_back(at, std::move(handler));
        },
        token, state_, position);
  }

  // The WebSocket closing handshake ends with these: everything written goes
  // out before the TCP connection is shut down.
  friend void teardown(boost::beast::role_type role, CoalescingStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.state_->next.socket(), ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, CoalescingStream& s, TeardownHandler&& handler) {
    s.async_wait_sent([&next = s.state_->next, role, st = s.state_,
                       h = std::forward<TeardownHandler>(handler)](boost::system::error_code) mutable {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, next, std::move(h));
    });
  }

 private:
  template <class ConstBuffers, class Handler>
  static void start_write(std::shared_ptr<coalescing_detail::State> st, ConstBuffers buffers, Handler handler) {
    if (st->failure) {
      auto failure = st->failure;
      st->complete(std::move(handler), failure, std::size_t{0});
      return;
    }
    if (boost::asio::buffer_size(buffers) == 0) {
      st->complete(std::move(handler), boost::system::error_code{}, std::size_t{0});
      return;
    }
    if (st->pending.size() < kCoalesceLimit) {
      const std::size_t n = coalescing_detail::append_buffers(st->pending, buffers, kCoalesceLimit - st->pending.size());
      // Completed first: a send posted by send_soon then runs after the
      // writer has had its chance to add the rest of its message.
      st->complete(std::move(handler), boost::system::error_code{}, n);
      if (!st->in_flight) st->send_soon();
      return;
    }
    // Full: wait for the send in flight.
    const std::uint64_t ticket = ++st->last_ticket;
    auto& waiting = st->waiting.emplace_back(coalescing_detail::State::Waiting{
        ticket, [buffers](GrowableBytes& to, std::size_t room) {
          return coalescing_detail::append_buffers(to, buffers, room);
        },
        coalescing_detail::WriteHandler(std::move(handler))});
    // The type-erased handler installs its own cancellation state in the
    // caller's slot, so the cancellation handler goes into its slot.
    auto slot = boost::asio::get_associated_cancellation_slot(waiting.handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<coalescing_detail::State>(st), ticket](boost::asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel_waiting(ticket);
      });
    }
  }

  void shut() {
    if (state_) close();
  }

  std::shared_ptr<coalescing_detail::State> state_;
};

}  // namespace kiv
