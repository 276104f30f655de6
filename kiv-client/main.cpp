// kiv-client entry: the shared program skeleton around the client's commands.

#include "cli.hpp"
#include "base/program.hpp"
#include "base/state_dirs.hpp"

namespace asio = boost::asio;
using namespace kiv;

namespace {

asio::awaitable<Status> dispatch(client::Command command, bool name_given, EventLoops&) {
  KIV_CO_TRY(std::filesystem::path dir, client::resolve_client_dir());
  if (auto* pair = std::get_if<client::PairArgs>(&command)) {
    if (!name_given) pair->name = device_name();
    co_return co_await client::pair_command(std::move(*pair), dir);
  }
  if (auto* connect = std::get_if<client::ConnectArgs>(&command))
    co_return co_await client::connect_command(std::move(*connect), dir);
  if (auto* hosts = std::get_if<client::HostsArgs>(&command)) co_return client::hosts_command(dir, hosts->json);
  co_return client::unpair_command(std::get<client::UnpairArgs>(command).name, dir);
}

}  // namespace

int main(int argc, char** argv) {
  // One event loop: a client keeps one session, and its work is handing
  // messages between connections, which a second thread would only slow down
  // with wake-ups.
  run_program(argc, argv, client::parse_command_line, 1, dispatch);
}
