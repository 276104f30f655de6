// The pairing connection's deadline against a stand-in relay that forwards
// the exchange and then never answers a close frame.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "crypto/x25519.hpp"
#include "pairing/pairing_connection.hpp"
#include "support/ws_test_server.hpp"
#include "support/test_url.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using kiv::test::ServerSocket;
namespace asio = boost::asio;
namespace beast = boost::beast;

// Pairs the first two connections and forwards the two messages each side
// sends, then stops reading: close frames from either side go unanswered.
struct ForwardingRelay {
  explicit ForwardingRelay(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), both(io), done(io) {
    asio::co_spawn(io, accept_two(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_two() {
    for (int n = 0; n < 2; ++n) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      sides[n].emplace(std::move(socket));
      co_await sides[n]->async_accept(asio::use_awaitable);
    }
    both.set();
  }

  asio::awaitable<void> forward(int from) {
    co_await both.wait();
    ServerSocket& ws = *sides[from];
    ServerSocket& other = *sides[1 - from];
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      other.binary(true);
      co_await other.async_write(buffer.data(), asio::use_awaitable);
    }
    co_await done.wait();  // holds the connection open, unread
  }

  asio::ip::tcp::acceptor acceptor;
  kiv::test::Signal both;
  kiv::test::Signal done;
  std::optional<ServerSocket> sides[2];
};

}  // namespace

TEST(PairingConnection, AFinishedExchangeIsNotUndoneByADeadlineDuringTheClose) {
  asio::io_context io;
  ForwardingRelay relay(io);
  for (int from : {0, 1}) asio::co_spawn(io, relay.forward(from), asio::detached);
  const KeyPair host = *generate_keypair();
  const KeyPair client = *generate_keypair();
  const Url url = test::test_url(fmt::format("ws://127.0.0.1:{}/v1/pair/42", relay.port()));
  // Far shorter than the five seconds a close may wait for its answer.
  const auto deadline = 1500ms;
  std::optional<Result<pairing::PairedPeer>> host_got, client_got;
  auto finished = [&] {
    if (host_got && client_got) io.stop();
  };
  asio::co_spawn(io,
                 pairing::exchange_under_deadline(
                     {url, std::nullopt, "42-a-b", "desk", host.public_key, pairing::Role::host}, deadline),
                 [&](std::exception_ptr, Result<pairing::PairedPeer> r) {
                   host_got = std::move(r);
                   finished();
                 });
  asio::co_spawn(io,
                 pairing::exchange_under_deadline(
                     {url, std::nullopt, "42-a-b", "laptop", client.public_key, pairing::Role::client}, deadline),
                 [&](std::exception_ptr, Result<pairing::PairedPeer> r) {
                   client_got = std::move(r);
                   finished();
                 });
  io.run_for(20s);  // a bound only: both sides finish at the deadline
  ASSERT_TRUE(host_got && client_got);
  ASSERT_TRUE(*host_got) << host_got->error().chain();
  ASSERT_TRUE(*client_got) << client_got->error().chain();
  EXPECT_EQ((*host_got)->name, "laptop");
  EXPECT_EQ((*client_got)->name, "desk");
}

}  // namespace kiv
