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

#include "kiv/identity.hpp"
#include "kiv/keycodec.hpp"
#include "kiv/log.hpp"
#include "kiv/msg.hpp"
#include "kiv/nameplate.hpp"
#include "kiv/pairing.hpp"
#include "kiv/wordlist.hpp"
#include "kiv/peers.hpp"
#include "kiv/url.hpp"
#include "kiv/ws.hpp"

namespace asio = boost::asio;

namespace kiv::host {

namespace {

// One pairing connection raced against the deadline. The connection task
// and the waiting command share this state on one strand; when the deadline
// wins, the command drops the connection (no close frame) and leaves the task
// to notice on its own, so nothing depends on how far a pending operation
// honours cancellation.
struct PairingAttempt {
  explicit PairingAttempt(asio::any_io_executor ex) : done(ex) {}
  asio::steady_timer done;  // expires at the deadline; cancelled by the task
  std::optional<ws::WebSocket> socket;
  std::optional<Result<pairing::PairedPeer>> outcome;
  bool abandoned = false;
};

struct ExchangeInputs {
  boost::urls::url url;
  std::optional<boost::urls::url> proxy;
  std::string code;
  std::string name;
  Key32 static_pub;
};

asio::awaitable<void> run_connection(std::shared_ptr<PairingAttempt> attempt, ExchangeInputs in) {
  auto finish = [&](Result<pairing::PairedPeer> r) {
    if (attempt->abandoned) return;
    attempt->outcome = std::move(r);
    attempt->done.cancel();
  };
  auto opened = co_await ws::open_websocket(in.url, in.proxy);
  if (!opened) {
    finish(wrap(std::move(opened).error(), "connect relay"));
    co_return;
  }
  if (attempt->abandoned) {
    opened->drop();
    co_return;
  }
  attempt->socket.emplace(std::move(*opened));
  MessageChannel channel = message_channel(*attempt->socket);
  auto peer = co_await pairing::pair_exchange(channel, in.code, in.name, in.static_pub, pairing::Role::host);
  // The socket may have been dropped by the deadline while we waited.
  if (attempt->abandoned) co_return;
  // Close without a status code whatever the outcome; the result of the
  // close does not matter, only that it was sent before going on.
  (void)co_await attempt->socket->close();
  if (attempt->abandoned) co_return;
  attempt->socket.reset();
  finish(std::move(peer));
}

asio::awaitable<Result<pairing::PairedPeer>> exchange_under_deadline(ExchangeInputs in,
                                                            std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<PairingAttempt>(ex);
  attempt->done.expires_after(deadline);
  asio::co_spawn(ex, run_connection(attempt, std::move(in)), asio::detached);
  (void)co_await attempt->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (attempt->outcome) co_return std::move(*attempt->outcome);
  attempt->abandoned = true;
  if (attempt->socket) attempt->socket->drop();
  co_return make_error("pairing timed out");
}

asio::awaitable<Status> pair_flow(PairArgs args, StateDirs dirs, std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(auto proxy, proxy_setting(args.proxy));
  KIV_CO_TRY(HostIdentity identity, load_or_create_identity(dirs.config_dir));
  KIV_CO_TRY(std::string nameplate, co_await claim_nameplate(args.relay, proxy));
  std::string code = pairing::generate_code(nameplate);
  std::cout << "Pairing code: " << code << "  (valid 10 min)" << std::endl;
  KIV_CO_TRY(boost::urls::url url, endpoint_url(args.relay, "/v1/pair/" + nameplate, true));

  log::debug("kiv_host", "waiting for the client on the pairing connection");
  ExchangeInputs inputs{std::move(url), std::move(proxy), std::move(code), args.name, identity.public_key};
  KIV_CO_TRY(pairing::PairedPeer client, co_await exchange_under_deadline(std::move(inputs), deadline));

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
