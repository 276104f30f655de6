#pragma once
// The client's commands. Each returns success or an error; the entry prints
// the error and picks the exit status.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/relay_protocol.hpp"

namespace kiv::client {

// KIV_CLIENT_DIR (non-empty) when set, else $XDG_CONFIG_HOME/kiv-client,
// else ~/.config/kiv-client. Nothing is created here.
Result<std::filesystem::path> resolve_client_dir();

struct PairArgs {
  std::string relay;
  std::string name;  // --name, else device_name()
  std::optional<std::string> proxy;
  std::string code;
};

struct ConnectArgs {
  std::optional<std::string> host;  // paired host's name; the only one when absent
  std::string listen = "127.0.0.1:9222";
  std::optional<std::string> proxy;
  bool allow_remote = false;
};

boost::asio::awaitable<Status> pair_command(PairArgs args, const std::filesystem::path& dir);
// The same with another deadline: tests call this in-process.
boost::asio::awaitable<Status> pair_with_deadline(PairArgs args, std::filesystem::path dir,
                                                  std::chrono::steady_clock::duration deadline);
// `json`: one JSON array; otherwise a table on a terminal, tab-separated lines elsewhere.
Status hosts_command(const std::filesystem::path& dir, bool json);
Status unpair_command(const std::string& name, const std::filesystem::path& dir);
boost::asio::awaitable<Status> connect_command(ConnectArgs args, const std::filesystem::path& dir);

}  // namespace kiv::client
