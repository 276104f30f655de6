#pragma once
// Command-line surface of kiv-client.

#include <optional>
#include <string>
#include <variant>

#include "commands.hpp"
#include "base/program.hpp"

namespace kiv::client {

struct HostsArgs {
  bool json = false;  // --json: one JSON array instead of lines
};
struct UnpairArgs {
  std::string name;
};

using Command = std::variant<PairArgs, HostsArgs, UnpairArgs, ConnectArgs>;
using ParseOutcome = kiv::ParseOutcome<Command>;

// Parses argv; help, version and usage errors are printed here (help and
// version on stdout with status 0, errors on stderr with status 2).
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace kiv::client
