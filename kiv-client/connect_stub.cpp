// Placeholder until the session side lands.
#include "commands.hpp"
namespace kiv::client {
boost::asio::awaitable<Status> connect_command(ConnectArgs, const std::filesystem::path&) {
  co_return make_error("connect: not implemented yet");
}
}  // namespace kiv::client
