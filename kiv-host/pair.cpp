// The `pair` command: claim a nameplate, show the code, run the pairing
// exchange as the host under the pairing deadline, and record the client.

#include "pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <memory>

#include "pairing/identity.hpp"
#include "crypto/keycodec.hpp"
#include "base/log.hpp"
#include "net/msg.hpp"
#include "pairing/nameplate.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_connection.hpp"
#include "pairing/wordlist.hpp"
#include "pairing/peers.hpp"
#include "net/relay_protocol.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;

namespace kiv::host {

namespace {

asio::awaitable<Status> pair_flow(PairArgs args, StateDirs dirs, std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dirs.config_dir));
  KIV_CO_TRY(std::string nameplate, co_await claim_nameplate(args.relay, proxy));
  std::string code = pairing::generate_code(nameplate);
  std::cout << "Pairing code: " << code << "  (valid 10 min)" << std::endl;
  KIV_CO_TRY(boost::urls::url url, endpoint_url(args.relay, relay_protocol::pair_path(nameplate), true));

  log::debug("kiv_host", "waiting for the client on the pairing connection");
  pairing::ConnectionInputs inputs{std::move(url), std::move(proxy), std::move(code),
                                   args.name,      identity.public_key, pairing::Role::host};
  KIV_CO_TRY(pairing::PairedPeer client, co_await pairing::exchange_under_deadline(std::move(inputs), deadline));

  Peer record{client.name, args.relay, client.routing_id, encode_key(client.static_pub)};
  KIV_CO_TRY(std::vector<Peer> peers, load_peers(dirs.config_dir));
  KIV_CO_CHECK(save_peers(dirs.config_dir, upsert_peer(std::move(peers), std::move(record))));
  std::cout << "paired with " << client.name << std::endl;
  co_return Ok{};
}

}  // namespace

asio::awaitable<Status> pair_with_deadline(PairArgs args, const StateDirs& dirs,
                                           std::chrono::steady_clock::duration deadline) {
  // One strand for the command and its connection task: they share state.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, pair_flow(std::move(args), dirs, deadline), asio::use_awaitable);
}

asio::awaitable<Status> pair_command(PairArgs args, const StateDirs& dirs) {
  co_return co_await pair_with_deadline(std::move(args), dirs, kPairingDeadline);
}

}  // namespace kiv::host
