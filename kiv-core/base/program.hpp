#pragma once
// The entry both programs share: logging, command line, event loops, one
// command, then an immediate exit with the command's status.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/event_loops.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace kiv {

// What parsing the command line decided.
template <class Command>
struct ParseOutcome {
  std::optional<Command> command;  // set when the program should go on
  bool name_given = false;         // pair: --name was on the command line
  int exit_code = 0;               // when command is empty: exit with this
};

// Flushes the standard streams and ends the process at once: tasks still
// running on worker threads (sessions, bridges) are abandoned, not awaited.
[[noreturn]] void exit_now(int status);

// Runs `command` on the first loop and exits: with 0 when it succeeds, else
// after "error: " and the error's chain on standard error, with exit_status().
[[noreturn]] void run_command_and_exit(EventLoops& loops, boost::asio::awaitable<Status> command);

// The whole entry. `parse` prints help, version and usage errors itself;
// `dispatch(command, name_given, loops)` makes the command's coroutine.
template <class Command, class Dispatch>
[[noreturn]] void run_program(int argc, char** argv, ParseOutcome<Command> (*parse)(int, const char* const*),
                              unsigned loop_count, Dispatch dispatch) {
  platform::keep_freed_memory();
  platform::prepare_console();
  log::init();
  const platform::Arguments args = platform::utf8_arguments(argc, argv);
  ParseOutcome<Command> parsed = parse(args.argc, args.argv);
  if (!parsed.command) exit_now(parsed.exit_code);
  cli::hide_proxy_passwords(args.argc, args.argv);
  EventLoops loops(loop_count);
  run_command_and_exit(loops, dispatch(std::move(*parsed.command), parsed.name_given, loops));
}

}  // namespace kiv
