// The `pair` command: take the code the host shows, run the pairing
// exchange as the client under the pairing deadline, and record the host.

#include <iostream>

#include "commands.hpp"
#include "hosts.hpp"
#include "kiv-client/pairing_code.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "net/relay_protocol.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "pairing/identity.hpp"
#include "pairing/pair_flow.hpp"

namespace asio = boost::asio;

namespace kiv::client {

namespace {

// What went wrong in terms of what the person typed, with what to do next.
// The relay refuses a nameplate it does not hold: mistyped, used already, or
// its host gave up waiting. Only the nameplate is shown, never the words.
Error explain(Error e, std::string_view nameplate, std::string_view relay) {
  if (const Error* refused = e.find(ErrorKind::http_refused); refused && refused->code == 404)
    return make_error("no pairing code {}-… is waiting on {}: check it, or ask for a new one",
                      utf8::printable(nameplate), utf8::printable(relay));
  if (e.has(ErrorKind::wrong_code))
    return make_error("the code does not match the one the host shows: check its words, or ask for a new one");
  return e;
}

}  // namespace

asio::awaitable<Status> pair_with_deadline(PairArgs args, std::filesystem::path dir,
                                           std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  // The code is used whole as the password; only its nameplate is needed to
  // find the host on the relay. The command line has normalised it already;
  // other callers get the same check, as a usage error.
  auto normalised = normalise_code({args.code});
  if (!normalised) co_return fatal_error(2, normalised.error().message);
  std::string code = std::move(*normalised);
  std::string nameplate(nameplate_of(code));
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dir));
  KIV_CO_TRY(Url url, endpoint_url(args.relay, relay_protocol::pair_path(nameplate), true));

  log::debug("kiv_client", "opening the pairing connection");
  const bool terminal = platform::stderr_is_terminal();
  pairing::ConnectionInputs inputs{std::move(url), std::move(proxy), std::move(code),
                                   args.name,      identity.public_key, pairing::Role::client};
  if (terminal) inputs.on_connected = [] { std::cerr << "waiting for the host\u2026" << std::endl; };
  auto recorded = co_await pairing::exchange_and_record(std::move(inputs), args.relay, kHostRegistry, dir, deadline);
  if (!recorded) co_return explain(std::move(recorded).error(), nameplate, utf8::trim(args.relay));
  std::cout << "paired with " << utf8::printable(recorded->name) << std::endl;
  // Replacing an entry is worth knowing even in a script's log.
  std::cerr << pairing::replacement_notes(*recorded, "host");
  if (terminal)
    std::cerr << pairing::fingerprint_note(identity.public_key, recorded->static_pub, "host")
              << "next: kiv-client connect " << pairing::shell_word(recorded->name) << "\n";
  std::cerr << std::flush;
  co_return Ok{};
}

asio::awaitable<Status> pair_command(PairArgs args, const std::filesystem::path& dir) {
  co_return co_await pair_with_deadline(std::move(args), dir, pairing::kPairingDeadline);
}

}  // namespace kiv::client
