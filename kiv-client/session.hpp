#pragma once
// One session with the paired host over the relay, seen by the rest of the
// client as a RemoteLink: the browser's version text and message streams.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "kiv-client/hosts.hpp"
#include "kiv-client/remote.hpp"
#include "kiv/error.hpp"
#include "kiv/x25519.hpp"

namespace kiv::client {

struct SessionTarget {
  PairedHost host;
  Key32 own_private;
  Key32 host_public;
  std::optional<boost::urls::url> proxy;
};

// Connects, authenticates and serves streams until the session ends; calls
// `connected` once the VERSION frame has arrived. Returns why it ended.
boost::asio::awaitable<Status> run_session(const SessionTarget& target,
                                           std::function<void(std::shared_ptr<const RemoteLink>)> connected);

}  // namespace kiv::client
