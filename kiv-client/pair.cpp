// The `pair` command: take the code the host shows, run the pairing
// exchange as the client under the pairing deadline, and record the host.

#include <iostream>

#include "commands.hpp"
#include "hosts.hpp"
#include "base/log.hpp"
#include "net/relay_protocol.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "pairing/identity.hpp"
#include "pairing/pair_flow.hpp"

namespace asio = boost::asio;

namespace kiv::client {

asio::awaitable<Status> pair_with_deadline(PairArgs args, std::filesystem::path dir,
                                           std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  // The code is used whole as the password; only its nameplate (the text
  // before the first hyphen) is needed to find the host on the relay. Blanks
  // around a pasted code are not part of it.
  std::string code(utf8::trim(args.code));
  auto hyphen = code.find('-');
  if (hyphen == std::string::npos)
    co_return fatal_error(2, "invalid pairing code: expected the nameplate and words joined by hyphens");
  std::string nameplate = code.substr(0, hyphen);
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dir));
  KIV_CO_TRY(boost::urls::url url, endpoint_url(args.relay, relay_protocol::pair_path(nameplate), true));

  log::debug("kiv_client", "opening the pairing connection");
  pairing::ConnectionInputs inputs{std::move(url), std::move(proxy), std::move(code),
                                   args.name,      identity.public_key, pairing::Role::client};
  KIV_CO_TRY(std::string host, co_await pairing::exchange_and_record(std::move(inputs), args.relay, kHostRegistry,
                                                                     dir, deadline));
  std::cout << "paired with " << utf8::printable(host) << std::endl;
  co_return Ok{};
}

asio::awaitable<Status> pair_command(PairArgs args, const std::filesystem::path& dir) {
  co_return co_await pair_with_deadline(std::move(args), dir, pairing::kPairingDeadline);
}

}  // namespace kiv::client
