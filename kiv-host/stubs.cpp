// Commands that are not built yet. Each moves into its own file when it lands.
#include "commands.hpp"

namespace kiv::host {

boost::asio::awaitable<Status> pair_command(PairArgs, const StateDirs&) { co_return make_error("pair: not implemented yet"); }
Status peers_command(const StateDirs&) { return make_error("peers: not implemented yet"); }
Status unpair_command(const std::string&, const StateDirs&) { return make_error("unpair: not implemented yet"); }

}  // namespace kiv::host
