#pragma once
// One time limit on setting a connection up: name resolution, TCP connect,
// the proxy's CONNECT, TLS and the WebSocket upgrade (or an HTTP exchange).
// Not every step honours cancellation (name resolution runs on a thread of
// its own, the handshakes sit on several reads), so the limit does not
// cancel: when it passes, the current step's abort action runs (closing the
// socket it waits on), the step then fails with whatever error that gives,
// and the caller reports the timeout instead, naming the step:
//   connect to relay.example:443 timed out after 30s (TLS handshake)
//
// Everything here runs on the executor given to the constructor, which must
// be serial and the one the setting up runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/event_loops.hpp"

namespace kiv::net {

class SetupDeadline {
 public:
  // `what` opens the timeout message: "connect to relay.example:443".
  SetupDeadline(boost::asio::any_io_executor ex, std::string what, std::chrono::milliseconds limit);
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  struct State;

  // Names the current step and what ends it when time runs out, for as long
  // as the returned guard lives.
  class [[nodiscard]] Step {
   public:
    Step(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };
  Step step(std::string_view name, std::function<void()> abort);
  // The same for an optional deadline: without one, nothing happens.
  static Step step(SetupDeadline* deadline, std::string_view name, std::function<void()> abort);

  bool expired() const;
  // "{what} timed out after {limit} ({step})"
  Error timeout_error() const;
  // `result` as it is, or the timeout error when the limit passed meanwhile.
  template <class T>
  Result<T> settle(Result<T> result) const {
    if (!result && expired()) return timeout_error();
    return result;
  }

 private:
  std::shared_ptr<State> state_;
};

// The usual way to end a step: close the socket it waits on.
template <class Socket>
std::function<void()> closing(Socket& socket) {
  return [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
}

// Runs the setting-up task `make(serial)` on a serial executor for the
// calling task (its own when it is serial), where the deadline's timer then
// runs too, so that an abort never races a step.
template <class T, class Make>
boost::asio::awaitable<Result<T>> set_up_serially(Make make) {
  boost::asio::any_io_executor serial = serial_executor(co_await boost::asio::this_coro::executor);
  auto task = make(serial);
  co_return co_await boost::asio::co_spawn(serial, std::move(task), boost::asio::use_awaitable);
}

// "30s", or "250ms" for limits that are not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace kiv::net
