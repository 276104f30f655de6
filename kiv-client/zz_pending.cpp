#include "commands.hpp"
namespace kiv::client {
boost::asio::awaitable<Status> pair_command(PairArgs, const std::filesystem::path&) { co_return make_error("x"); }
}
