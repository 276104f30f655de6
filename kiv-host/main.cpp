// kiv-host entry: logging, command line, runtime, state directories, one
// command, then an immediate exit with the command's status.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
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

asio::awaitable<Status> dispatch(host::Command command, bool name_given, EventLoops& loops) {
  KIV_CO_TRY(StateDirs dirs, resolve_state_dirs());
  if (auto* pair = std::get_if<host::PairArgs>(&command)) {
    if (!name_given) pair->name = device_name();
    co_return co_await host::pair_command(std::move(*pair), dirs);
  }
  if (auto* run = std::get_if<host::RunArgs>(&command))
    co_return co_await host::run_command(std::move(*run), dirs, loops);
  if (std::holds_alternative<host::PeersArgs>(command)) co_return host::peers_command(dirs);
  co_return host::unpair_command(std::get<host::UnpairArgs>(command).name, dirs);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Sessions and bridges may still be running on worker threads: they are
  // abandoned, not awaited.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit then fails with EFBIG and is reported
  // like any other write error, instead of the signal ending the process
  // half-way through a save.
  std::signal(SIGXFSZ, SIG_IGN);
  log::init();
  auto parsed = host::parse_command_line(argc, argv);
  if (!parsed.command) exit_now(parsed.exit_code);

  EventLoops loops(default_loop_count());
  auto future = asio::co_spawn(loops.first(), dispatch(std::move(*parsed.command), parsed.name_given, loops),
                               asio::use_future);
  Status outcome;
  try {
    outcome = future.get();
  } catch (const std::exception& e) {
    // Commands return errors as values; an exception here is a defect, but it
    // still gets the normal error line and status instead of an abort.
    outcome = make_error("internal error: {}", e.what());
  }
  if (outcome) exit_now(0);
  std::cout.flush();
  std::cerr << "error: " << outcome.error().chain() << "\n";
  exit_now(exit_status(outcome.error()));
}
