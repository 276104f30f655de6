#pragma once
// The host's four commands. Each returns success or an error; the entry prints
// the error and picks the exit status.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/event_loops.hpp"
#include "base/state_dirs.hpp"
#include "client_browser.hpp"

namespace kiv::host {

struct PairArgs {
  std::string relay;
  std::string name;  // --name, else device_name()
  std::optional<std::string> proxy;
};

struct RunArgs {
  std::optional<std::filesystem::path> browser;
  bool headless = false;
  std::optional<std::filesystem::path> profile;
  std::optional<std::string> proxy;
  // A browser of its own for every client, within these limits, instead of
  // one shared browser.
  bool isolate_clients = false;
  ClientBrowserLimits limits;
};

boost::asio::awaitable<Status> pair_command(PairArgs args, const StateDirs& dirs);
// Sessions are spread over `loops`, one loop per session.
boost::asio::awaitable<Status> run_command(RunArgs args, const StateDirs& dirs, EventLoops& loops);
Status peers_command(const StateDirs& dirs);
Status unpair_command(const std::string& name, const StateDirs& dirs);

}  // namespace kiv::host
