#pragma once
// The completion token for awaiting one asynchronous operation from a
// coroutine and getting its results (error code first) as a tuple.
//
// asio's use_awaitable wraps every operation in a coroutine frame of its own
// (an allocation, and a resume through asio's frame stack); awaiting the
// deferred form of the operation suspends the caller directly. Results,
// cancellation and the executor the coroutine resumes on are the same. Where
// an awaitable object is needed (awaitable operators, co_spawn), use
// as_tuple(use_awaitable) instead.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <utility>

namespace kiv {

inline constexpr auto await_tuple = boost::asio::as_tuple(boost::asio::deferred);

// An operation that, awaited with await_tuple's results, calls
// `initiate(handler)`: one operation type whatever `initiate` starts, such as
// the same call on a plain or a TLS stream chosen only then. `initiate` is
// kept until the operation is awaited, so it holds pointers, not references
// to the caller's locals.
template <class Signature, class Initiate>
auto await_op(Initiate initiate) {
  return boost::asio::async_initiate<decltype(await_tuple), Signature>(
      [](auto handler, Initiate init) { init(std::move(handler)); }, await_tuple, std::move(initiate));
}

}  // namespace kiv
