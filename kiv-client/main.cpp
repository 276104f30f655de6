// kiv-client entry: logging, command line, runtime, state directory, one
// command, then an immediate exit with the command's status.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli.hpp"
#include "base/event_loops.hpp"
#include "base/log.hpp"
#include "base/state_dirs.hpp"

namespace asio = boost::asio;
using namespace kiv;

namespace {

asio::awaitable<Status> dispatch(client::Command command, bool name_given) {
  KIV_CO_TRY(std::filesystem::path dir, client::resolve_client_dir());
  if (auto* pair = std::get_if<client::PairArgs>(&command)) {
    if (!name_given) pair->name = device_name();
    co_return co_await client::pair_command(std::move(*pair), dir);
  }
  if (auto* connect = std::get_if<client::ConnectArgs>(&command))
    co_return co_await client::connect_command(std::move(*connect), dir);
  if (std::holds_alternative<client::HostsArgs>(command)) co_return client::hosts_command(dir);
  co_return client::unpair_command(std::get<client::UnpairArgs>(command).name, dir);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Session and stream tasks may still run on worker threads: abandoned.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  log::init();
  auto parsed = client::parse_command_line(argc, argv);
  if (!parsed.command) exit_now(parsed.exit_code);

  // One event loop: a client keeps one session, and its work is handing
  // messages between connections, which a second thread would only slow down
  // with wake-ups.
  EventLoops loops(1);
  auto future =
      asio::co_spawn(loops.first(), dispatch(std::move(*parsed.command), parsed.name_given), asio::use_future);
  Status outcome;
  try {
    outcome = future.get();
  } catch (const std::exception& e) {
    outcome = make_error("internal error: {}", e.what());
  }
  if (outcome) exit_now(0);
  std::cout.flush();
  std::cerr << "error: " << outcome.error().chain() << "\n";
  exit_now(exit_status(outcome.error()));
}
