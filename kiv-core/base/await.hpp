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
#include <boost/asio/deferred.hpp>

namespace kiv {

inline constexpr auto await_tuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace kiv
