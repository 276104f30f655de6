// kiv-host entry: the shared program skeleton around the host's commands.

#include "cli.hpp"
#include "base/program.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  platform::report_file_size_limit_as_error();
  run_program(argc, argv, host::parse_command_line, default_loop_count(), dispatch);
}
