#pragma once
// Work put off until the event loop has run every handler that is ready.
//
// A loop run by `run_in_passes` works in passes: it waits for something to
// happen, runs every handler that is then ready (the ones those post, too,
// up to a bound), and then, before it sleeps again, runs what was deferred
// during the pass. A stream that defers its send this way sends everything
// its writers produced in one pass with one system call, and the peer gets
// it in one read, instead of one send and one wake-up per message.
//
// Only a loop run by one thread works in passes, so deferred work runs on the
// thread that deferred it and never beside that loop's handlers. Anywhere
// else (a plain `run()`, a loop shared by several threads) `deferring()` is
// false and callers do the work at once.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>

namespace kiv::end_of_pass {

// The most handlers one pass runs before the deferred work gets its turn: a
// loop that never runs dry still sends what it has.
inline constexpr std::size_t kMaxHandlersPerPass = 256;

// Whether the calling thread runs a loop in passes (and so may defer).
bool deferring();

// Runs `action(target)` at the end of the current pass; `target` is kept
// alive until then. Only while deferring().
void defer(void (*action)(void*), std::shared_ptr<void> target);

// Runs `io` in passes on the calling thread until it stops or runs out of
// work, like `io.run()`.
void run_in_passes(boost::asio::io_context& io);

}  // namespace kiv::end_of_pass
