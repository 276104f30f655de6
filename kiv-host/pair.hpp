#pragma once
// The `pair` command with its deadline as a parameter, so tests can run the
// whole flow in-process without waiting ten minutes. The command line always
// goes through pair_command, which uses pairing::kPairingDeadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "commands.hpp"
#include "net/relay_protocol.hpp"

namespace kiv::host {

boost::asio::awaitable<Status> pair_with_deadline(PairArgs args, StateDirs dirs,
                                                  std::chrono::steady_clock::duration deadline);

}  // namespace kiv::host
