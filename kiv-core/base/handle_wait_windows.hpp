#pragma once
// Waiting on the event loop for a handle to be signalled (a process to end):
// what waits for our children and for other processes share.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace kiv::windows {

// Completes once `handle` (a process, an event) is signalled. Cancellable:
// a cancelled wait fails with "cancelled" and leaves the handle alone. The
// handle must stay open until the wait completes.
boost::asio::awaitable<Status> wait_for_handle(void* handle);

}  // namespace kiv::windows
