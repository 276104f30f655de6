#pragma once
// Command-line surface of kiv-client.

#include <optional>
#include <string>
#include <variant>

#include "commands.hpp"

namespace kiv::client {

struct HostsArgs {};
struct UnpairArgs {
  std::string name;
};

using Command = std::variant<PairArgs, HostsArgs, UnpairArgs, ConnectArgs>;

struct ParseOutcome {
  std::optional<Command> command;  // set when the program should go on
  bool name_given = false;         // pair: --name was on the command line
  int exit_code = 0;               // when command is empty: exit with this
};

// Parses argv; help, version and usage errors are printed here (help and
// version on stdout with status 0, errors on stderr with status 2).
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace kiv::client
