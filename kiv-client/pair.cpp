// The `pair` command: take the code the host shows, run the pairing
// exchange as the client under the pairing deadline, and record the host.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "hosts.hpp"
#include "pairing/identity.hpp"
#include "crypto/keycodec.hpp"
#include "base/log.hpp"
#include "net/msg.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_connection.hpp"
#include "net/relay_protocol.hpp"
#include "net/url.hpp"
#include "base/utf8.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;

namespace kiv::client {

namespace {

asio::awaitable<Status> pair_flow(PairArgs args, std::filesystem::path dir,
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
  KIV_CO_TRY(pairing::PairedPeer host, co_await pairing::exchange_under_deadline(std::move(inputs), deadline));

  PairedHost record{host.name, args.relay, host.routing_id, encode_key(host.static_pub)};
  KIV_CO_TRY(std::vector<PairedHost> hosts, load_hosts(dir));
  KIV_CO_CHECK(save_hosts(dir, upsert_host(std::move(hosts), std::move(record))));
  std::cout << "paired with " << host.name << std::endl;
  co_return Ok{};
}

}  // namespace

asio::awaitable<Status> pair_with_deadline(PairArgs args, const std::filesystem::path& dir,
                                           std::chrono::steady_clock::duration deadline) {
  // One strand for the command and its connection task: they share state.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, pair_flow(std::move(args), dir, deadline), asio::use_awaitable);
}

asio::awaitable<Status> pair_command(PairArgs args, const std::filesystem::path& dir) {
  co_return co_await pair_with_deadline(std::move(args), dir, kPairingDeadline);
}

}  // namespace kiv::client
