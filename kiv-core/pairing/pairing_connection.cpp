#include "pairing/pairing_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "net/msg.hpp"
#include "net/ws.hpp"

namespace asio = boost::asio;

namespace kiv::pairing {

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
  // The exchange's result, set before the closing handshake: a deadline that
  // passes during the close does not undo a pairing already made.
  std::optional<Result<PairedPeer>> exchanged;
  std::optional<Result<PairedPeer>> outcome;
  bool abandoned = false;
};

asio::awaitable<void> run_connection(std::shared_ptr<PairingAttempt> attempt, ConnectionInputs in) {
  auto finish = [&](Result<PairedPeer> r) {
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
  if (in.on_connected) in.on_connected();
  MessageChannel channel = message_channel(*attempt->socket);
  auto peer = co_await pair_exchange(channel, in.code, in.name, in.static_pub, in.role);
  // The socket may have been dropped by the deadline while we waited.
  if (attempt->abandoned) co_return;
  attempt->exchanged = std::move(peer);
  // Close without a status code whatever the outcome; the result of the
  // close does not matter, and the wait for the relay's answer is bounded.
  (void)co_await attempt->socket->close();
  if (attempt->abandoned) co_return;
  attempt->socket.reset();
  finish(std::move(*attempt->exchanged));
}

asio::awaitable<Result<PairedPeer>> race_deadline(ConnectionInputs in, std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<PairingAttempt>(ex);
  attempt->done.expires_after(deadline);
  asio::co_spawn(ex, run_connection(attempt, std::move(in)), asio::detached);
  (void)co_await attempt->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (attempt->outcome) co_return std::move(*attempt->outcome);
  attempt->abandoned = true;
  if (attempt->socket) attempt->socket->drop();
  if (attempt->exchanged) co_return std::move(*attempt->exchanged);
  co_return make_error("pairing timed out");
}

}  // namespace

asio::awaitable<Result<PairedPeer>> exchange_under_deadline(ConnectionInputs in,
                                                            std::chrono::steady_clock::duration deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_deadline(std::move(in), deadline), asio::use_awaitable);
}

}  // namespace kiv::pairing
