// Commands that are not built yet. Each moves into its own file when it lands.
#include "commands.hpp"

namespace kiv::host {

boost::asio::awaitable<Status> pair_command(PairArgs, const StateDirs&) { co_return make_error("pair: not implemented yet"); }

}  // namespace kiv::host
