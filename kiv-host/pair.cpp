// The `pair` command: claim a nameplate, show the code, run the pairing
// exchange as the host under the pairing deadline, and record the client.

#include "pair.hpp"

#include <iostream>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "net/relay_protocol.hpp"
#include "net/url.hpp"
#include "pairing/identity.hpp"
#include "pairing/nameplate.hpp"
#include "pairing/pair_flow.hpp"
#include "pairing/wordlist.hpp"

namespace asio = boost::asio;

namespace kiv::host {

asio::awaitable<Status> pair_with_deadline(PairArgs args, StateDirs dirs,
                                           std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dirs.config_dir));
  KIV_CO_TRY(std::string nameplate, co_await claim_nameplate(args.relay, proxy));
  std::string code = pairing::generate_code(nameplate);
  // The nameplate in the code is the relay's text, shown escaped.
  std::cout << "Pairing code: " << utf8::printable(code) << "  (valid 10 min)" << std::endl;
  // Standard output is fixed for scripts; a person at a terminal also reads
  // what to type on the other machine.
  const bool terminal = platform::stderr_is_terminal();
  if (terminal)
    std::cerr << "on the other machine, run:\n  kiv-client pair --relay "
              << pairing::shell_word(utf8::trim(args.relay)) << " " << utf8::printable(code) << std::endl;
  KIV_CO_TRY(Url url, endpoint_url(args.relay, relay_protocol::pair_path(nameplate), true));

  log::debug("kiv_host", "waiting for the client on the pairing connection");
  pairing::ConnectionInputs inputs{std::move(url), std::move(proxy), std::move(code),
                                   args.name,      identity.public_key, pairing::Role::host};
  KIV_CO_TRY(pairing::Recorded client, co_await pairing::exchange_and_record(std::move(inputs), args.relay,
                                                                             kPeerRegistry, dirs.config_dir, deadline));
  std::cout << "paired with " << utf8::printable(client.name) << std::endl;
  if (terminal)
    std::cerr << pairing::replacement_notes(client, "client")
              << pairing::fingerprint_note(identity.public_key, client.static_pub, "client")
              << "next: kiv-host run (serves every paired client)" << std::endl;
  co_return Ok{};
}

asio::awaitable<Status> pair_command(PairArgs args, const StateDirs& dirs) {
  co_return co_await pair_with_deadline(std::move(args), dirs, pairing::kPairingDeadline);
}

}  // namespace kiv::host
