#pragma once
// A TCP stream layer that sends writes in the background and in bulk, and
// reads ahead when it is asked for little.
//
// A write completes as soon as its bytes are copied into a buffer; the buffer
// goes to the socket in the background. Whatever is written while a send is
// in progress goes out together with the next one, so a burst of small
// WebSocket messages (or TLS records) costs one system call instead of one
// each, and the peer gets them in one read. This is how a writer that drains
// a queue sends it with a single flush, without the layers above (Beast's
// WebSocket, TLS) knowing about it.
//
// Reads: the WebSocket layer reads a frame header (and a small message) in
// pieces of at most 1.5 KiB, so a burst of small messages would cost one
// system call per few messages. A small read that follows one which filled
// its buffer (so more is probably waiting) takes everything the socket has,
// up to `kReadAheadLimit`, and later reads are served from that. The
// read-ahead buffer exists only while it holds bytes, so an idle connection
// keeps none. Large reads (message payloads, TLS records) go straight to the
// socket once nothing is held.
//
// Memory is bounded: at most `kCoalesceLimit` bytes wait besides the ones
// being sent; a write beyond that waits for the send in progress (and can be
// cancelled while it waits). A failed send fails every later write. The
// closing handshake (teardown) and `async_wait_sent` wait until everything
// written has been sent.
//
// Not thread-safe: like a socket, it is used from one strand. Destroying it
// closes the socket, dropping whatever was not sent yet.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <utility>
#include <vector>

namespace kiv {

inline constexpr std::size_t kCoalesceLimit = 256 * 1024;
inline constexpr std::size_t kReadAheadLimit = 64 * 1024;
// Reads asking for less than this may go through the read-ahead buffer.
inline constexpr std::size_t kReadAheadBelow = 16 * 1024;

namespace coalescing_detail {

using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Everything a background send needs; shared with the send in flight so that
// it outlives the stream object if that goes first.
struct State : std::enable_shared_from_this<State> {
  explicit State(boost::beast::tcp_stream s) : next(std::move(s)) {}

  // A write that found the buffer full: its bytes, copied in later.
  struct Waiting {
    std::uint64_t ticket;  // tells which wait a cancellation is for
    std::size_t size;      // bytes it brings
    std::function<std::size_t(std::vector<std::uint8_t>&, std::size_t room)> copy_in;
    WriteHandler handler;
  };

  boost::beast::tcp_stream next;
  std::vector<std::uint8_t> pending;  // accepted, not yet handed to the socket
  std::vector<std::uint8_t> sending;  // handed to the socket, in flight
  bool in_flight = false;
  // Part of the last write is still to come (it did not fit): nothing else
  // may be put in before the rest.
  bool partial = false;
  boost::system::error_code failure;
  // Oldest first. Usually at most one, but under TLS a read may write too
  // (alerts, key updates) while the stream's own write waits.
  std::deque<Waiting> waiting;
  std::vector<DoneHandler> sent_waiters;
  std::uint64_t last_ticket = 0;
  // Read ahead and not yet taken: read_ahead[read_taken..read_size).
  std::unique_ptr<std::uint8_t[]> read_ahead;
  std::size_t read_size = 0;
  std::size_t read_taken = 0;
  // The last read from the socket left nothing behind (it did not fill its
  // buffer): the next one goes to the reactor rather than trying at once.
  bool drained = true;
  // A stream whose writes are held back until this one's reader has taken
  // everything read ahead: sent before this one's next read waits.
  std::weak_ptr<State> send_before_waiting;

  bool idle() const { return !in_flight && pending.empty(); }

  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    auto ex = next.get_executor();
    boost::asio::post(ex, boost::asio::append(std::move(handler), args...));
  }

  // Reads what the socket has now, without waiting, into `read_ahead`;
  // false when it had nothing (or failed: the reactor then reports that).
  bool read_ahead_now();
  // Copies held read-ahead bytes into `buffers`; how many.
  template <class Buffers>
  std::size_t take_read_ahead(const Buffers& buffers) {
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(read_ahead.get() + read_taken, read_size - read_taken));
    read_taken += n;
    if (read_taken == read_size) {
      read_ahead.reset();
      read_size = read_taken = 0;
    }
    return n;
  }

  // Starts sending what is held, unless a send is in flight (what is held
  // then goes with the next one) or sending failed.
  void flush() {
    if (!in_flight && !failure && !pending.empty()) start_send();
  }
  void start_send();
  void on_sent(boost::system::error_code ec);
  void admit_waiting();
  void fail_waiting(boost::system::error_code ec);
  void cancel_waiting(std::uint64_t ticket);
  void notify_sent();
};

// The completion of a socket read, noting whether it drained the socket.
// Keeps the handler's executor, allocator and cancellation slot.
template <class Handler>
struct ReadDone {
  std::shared_ptr<State> state;
  std::size_t asked;
  Handler handler;
  void operator()(boost::system::error_code ec, std::size_t n) {
    state->drained = ec || n < asked;
    std::move(handler)(ec, n);
  }
};

template <class Buffers>
std::size_t append_buffers(std::vector<std::uint8_t>& to, const Buffers& buffers, std::size_t room) {
  const std::size_t n = std::min(room, boost::asio::buffer_size(buffers));
  const std::size_t old = to.size();
  to.resize(old + n);
  return boost::asio::buffer_copy(boost::asio::buffer(to.data() + old, n), buffers);
}

}  // namespace coalescing_detail
}  // namespace kiv

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, kiv::coalescing_detail::ReadDone<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kiv::coalescing_detail::ReadDone<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kiv::coalescing_detail::ReadDone<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace kiv {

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

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st, MutableBuffers b) {
          start_read(std::move(st), std::move(b), std::move(handler));
        },
        token, state_, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<coalescing_detail::State> st, ConstBuffers b) {
          start_write(std::move(st), std::move(b), std::move(handler));
        },
        token, state_, buffers);
  }

  // Takes `buffers` whole, at once and without a completion, when that is
  // safe: no failure, no other write waiting or cut in two, and room for all
  // of it. False: nothing was taken (write the usual way).
  //
  // With `source`, the stream these bytes were read from: while `source`
  // holds bytes read ahead (more messages are likely to follow at once),
  // sending waits until it has none left and its next read would wait, so a
  // burst read in one system call also leaves in one.
  template <class ConstBuffers>
  bool try_write_now(const ConstBuffers& buffers, CoalescingStream* source = nullptr) {
    auto& st = *state_;
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (st.failure || st.partial || !st.waiting.empty() || st.pending.size() + n > kCoalesceLimit) return false;
    coalescing_detail::append_buffers(st.pending, buffers, n);
    if (source && source->state_->read_ahead) {
      source->state_->send_before_waiting = state_;
      return true;
    }
    st.flush();
    return true;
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
          st->flush();  // anything held back goes now
        },
        token, state_);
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
  template <class MutableBuffers, class Handler>
  static void start_read(std::shared_ptr<coalescing_detail::State> st, MutableBuffers buffers, Handler handler) {
    const std::size_t asked = boost::asio::buffer_size(buffers);
    if (asked != 0 && (st->read_ahead || (asked < kReadAheadBelow && !st->drained && st->read_ahead_now()))) {
      const std::size_t n = st->take_read_ahead(buffers);
      st->complete(std::move(handler), boost::system::error_code{}, n);
      return;
    }
    // About to wait: what was held back for this reader goes out first.
    if (auto held = st->send_before_waiting.lock()) held->flush();
    st->send_before_waiting.reset();
    auto& next = st->next;
    next.async_read_some(buffers, coalescing_detail::ReadDone<Handler>{std::move(st), asked, std::move(handler)});
  }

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
      st->partial = n < boost::asio::buffer_size(buffers);
      if (!st->in_flight) st->start_send();
      st->complete(std::move(handler), boost::system::error_code{}, n);
      return;
    }
    // Full: wait for the send in flight.
    const std::uint64_t ticket = ++st->last_ticket;
    auto& waiting = st->waiting.emplace_back(coalescing_detail::State::Waiting{
        ticket, boost::asio::buffer_size(buffers), [buffers](std::vector<std::uint8_t>& to, std::size_t room) {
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
    if (!state_) return;
    boost::system::error_code ignored;
    state_->next.socket().close(ignored);
  }

  std::shared_ptr<coalescing_detail::State> state_;
};

}  // namespace kiv
