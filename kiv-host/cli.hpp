#pragma once
// Command-line surface of kiv-host.

#include <string>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "base/program.hpp"

namespace kiv::host {

struct PeersArgs {};
struct UnpairArgs {
  std::string name;
};

using Command = std::variant<PairArgs, RunArgs, PeersArgs, UnpairArgs>;
using ParseOutcome = kiv::ParseOutcome<Command>;

// Parses argv; help, version and usage errors are printed here (help and
// version on stdout with status 0, errors on stderr with status 2).
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace kiv::host
