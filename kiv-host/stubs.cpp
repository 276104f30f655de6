// Commands that are not built yet. Each moves into its own file when it lands.
#include "commands.hpp"

namespace kiv::host {

boost::asio::awaitable<Status> run_command(RunArgs, const StateDirs&) { co_return make_error("run: not implemented yet"); }

}  // namespace kiv::host
