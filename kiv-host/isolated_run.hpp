#pragma once
// `run --isolate-clients`: no browser at the start; every paired client gets
// a browser of its own, started by its session (see client_browser.hpp).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/event_loops.hpp"
#include "base/state_dirs.hpp"
#include "client_browser.hpp"
#include "pairing/identity.hpp"
#include "pairing/peers.hpp"
#include "net/url_parser.hpp"
#include "pairing/registry_watch.hpp"

namespace kiv::host {

// Prints the ready line, serves every client in `peers` and then those the
// registry holds as it changes, until Ctrl+C (or SIGTERM); then stops every
// client's browser and prints "stopped". An unpaired client's browser is
// stopped when its session is.
boost::asio::awaitable<Status> serve_isolated_clients(RegistryWatch& registry, std::vector<Peer> peers,
                                                      const HostIdentity& identity,
                                                      const std::optional<Url>& proxy,
                                                      ClientBrowserSettings settings, const StateDirs& dirs,
                                                      EventLoops& loops);

}  // namespace kiv::host
