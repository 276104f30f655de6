#pragma once
// Work put off until the event loop has run every handler that is ready.
//
// A loop run by `run_in_passes` works in passes: it waits for something to
// happen, runs every handler that is then ready (the ones those post, too,
// up to a bound), and then, before it sleeps again, runs what was deferred
// during the pass, and what that posted (a send that completed at once). A
// stream that defers its send this way sends everything its writers produced
// in one pass with one system call, and the peer gets it in one read,
// instead of one send and one wake-up per message.
//
// A pass also polls the reactor (epoll) only once. Asio's scheduler polls it,
// without blocking, each time its queue comes round: once per generation of
// posted handlers. A task that forwards a burst of messages posts a new
// generation at each step (a read completing from buffered data, a write
// completing), so without this each message cost several epoll_wait calls,
// most of a loop's system calls. Within a pass, polls after the first report
// nothing; what became ready meanwhile is not lost, since every descriptor is
// registered edge-triggered and stays on epoll's ready list until the next
// pass polls, at most `kMaxHandlersPerPass` handlers later.
//
// Only a loop run by one thread works in passes, so deferred work runs on the
// thread that deferred it and never beside that loop's handlers. Anywhere
// else (a plain `run()`, a loop shared by several threads) `deferring()` is
// false and callers do the work at once.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::end_of_pass {

// The most handlers one pass runs before the deferred work gets its turn: a
// loop that never runs dry still sends what it has.
inline constexpr std::size_t kMaxHandlersPerPass = 256;

// Whether the calling thread runs a loop in passes (and so may defer).
bool deferring();

// Asks before the calling thread polls the reactor: false when the poll
// does not block and this thread's pass has already polled (the caller then
// reports no events). Otherwise records the poll and returns true.
bool reactor_poll_wanted(bool blocking);

// Polls of the reactor that went ahead on the calling thread (for tests).
std::uint64_t reactor_polls();

// Runs `action(target)` at the end of the current pass; `target` is kept
// alive until then. Only while deferring().
void defer(void (*action)(void*), std::shared_ptr<void> target);

// Runs `io` in passes on the calling thread until it stops or runs out of
// work, like `io.run()`.
void run_in_passes(boost::asio::io_context& io);

}  // namespace kiv::end_of_pass
