#pragma once
// `run` serves the registry as it is now, not as it was when `run` started:
// one supervisor owns a session per record, stops the sessions of records
// that left the file (an unpaired client is not served a moment longer) and
// starts those of records that came. Records are compared whole: one whose
// relay, routing id, key or name changed is another client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "pairing/peers.hpp"
#include "pairing/registry_watch.hpp"
#include "session_control.hpp"

namespace kiv::host {

// From the records served now to the records wanted, as a multiset: of two
// equal records, one may stay and the other go.
struct SessionChanges {
  std::vector<std::size_t> stop;   // positions in `running`, in order
  std::vector<std::size_t> start;  // positions in `wanted`, in order
};
SessionChanges session_changes(const std::vector<Peer>& running, const std::vector<Peer>& wanted);

// One session's work, run on `control->executor` as a task of its own. It
// returns once the session has ended for good: on its own (taken over) or,
// at the latest, soon after stop_requested completes.
using SessionTask =
    std::function<boost::asio::awaitable<void>(Peer peer, std::shared_ptr<SessionControl> control)>;

// Where each session's task runs (the programs' loops in turn).
using SessionExecutors = std::function<boost::asio::any_io_executor()>;

// Starts a session for every record in `peers` (read after `registry` began
// watching), then follows the registry: each change stops and starts
// sessions, printing "client {} unpaired" and "client {} paired; serving".
// A session that replaces one on the same relay channel starts once that
// one has ended. Returns only when the registry can no longer be watched;
// cancel it to stop following (the sessions then go on).
boost::asio::awaitable<Status> supervise_sessions(RegistryWatch& registry, std::vector<Peer> peers,
                                                  SessionExecutors executors, SessionTask task);

}  // namespace kiv::host
