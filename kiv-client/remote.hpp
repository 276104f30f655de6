#pragma once
// Where local connections find the session with the paired host.

#include <atomic>
#include <memory>

#include "session/client_streams.hpp"

namespace kiv::client {

// The link of the current session, or null while disconnected. Written by the
// session task, read by every local connection.
struct LinkSlot {
  std::atomic<std::shared_ptr<const RemoteLink>> current;
};

}  // namespace kiv::client
