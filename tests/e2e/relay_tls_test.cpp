// The relay serving https and wss with a certificate made at test time.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/relay_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using kiv::test::RelayProcess;
using kiv::test::relay_detail::run_bounded;

// A certificate for 127.0.0.1, made at test time, and removed with this.
struct TestCertificate {
  TestCertificate() {
    std::filesystem::create_directories(dir);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    made = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kiv-relay-tls-" + std::to_string(getpid()));
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  bool made = false;
};

// An https nameplate claim from `source` (empty: the system's choice), read
// until the relay ends the TLS session: the response and how reading ended.
std::pair<std::string, boost::system::error_code> claim_over_tls(asio::ssl::context& ctx, std::uint16_t port,
                                                                 const std::string& source = {}) {
  asio::io_context io;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const auto t = std::chrono::seconds(10);
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  auto abort = [&] { beast::get_lowest_layer(s).close(); };
  SSL_set1_host(s.native_handle(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
  std::string response;
  if (auto ec = kiv::test::bind_source(beast::get_lowest_layer(s).socket(), source)) return {response, ec};
  if (auto ec = run_bounded(io, t, abort, [&](auto h) { beast::get_lowest_layer(s).async_connect(ep, h); }))
    return {response, ec};
  if (auto ec = run_bounded(io, t, abort, [&](auto h) { s.async_handshake(asio::ssl::stream_base::client, h); }))
    return {response, ec};
  std::string req = "POST /v1/nameplates HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                    "Accept: application/json\r\nConnection: close\r\n\r\n";
  if (auto ec = run_bounded(io, t, abort, [&](auto h) { asio::async_write(s, asio::buffer(req), h); }))
    return {response, ec};
  auto ec = run_bounded(io, t, abort, [&](auto h) { asio::async_read(s, asio::dynamic_buffer(response), h); });
  return {response, ec};
}

TEST(RelayTls, ServesNameplatesAndChannelsOverTls) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  auto relay = RelayProcess::start({"--tls-cert", certificate.cert, "--tls-key", certificate.key});
  EXPECT_EQ(relay.base_url(), "https://127.0.0.1:" + std::to_string(relay.port()));

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(certificate.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::io_context io;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), relay.port());
  const auto t = std::chrono::seconds(10);

  // https: the nameplate claim, read until the relay ends the TLS session.
  {
    auto [response, ec] = claim_over_tls(ctx, relay.port());
    EXPECT_EQ(ec, asio::error::eof) << ec.message();  // a clean TLS close, not a truncation
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("{\"nameplate\":\""), std::string::npos);
  }

  // wss: a channel announces "ready" and forwards.
  using Wss = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto open = [&](Wss& ws, const char* role) {
    auto abort = [&] { beast::get_lowest_layer(ws).close(); };
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
    ASSERT_FALSE(run_bounded(io, t, abort, [&](auto h) { beast::get_lowest_layer(ws).async_connect(ep, h); }));
    ASSERT_FALSE(run_bounded(io, t, abort,
                             [&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); }));
    ASSERT_FALSE(run_bounded(io, t, abort, [&](auto h) {
      ws.async_handshake("127.0.0.1", std::string("/v1/ch/abcdefghijklmnopqrstuvwxyz?role=") + role, h);
    }));
  };
  auto read = [&](Wss& ws) {
    beast::flat_buffer b;
    auto ec = run_bounded(io, t, [&] { beast::get_lowest_layer(ws).close(); }, [&](auto h) { ws.async_read(b, h); });
    EXPECT_FALSE(ec) << ec.message();
    return beast::buffers_to_string(b.cdata());
  };
  Wss host(io, ctx), client(io, ctx);
  open(host, "host");
  open(client, "client");
  EXPECT_EQ(read(client), "ready");
  EXPECT_EQ(read(host), "ready");
  client.binary(true);
  ASSERT_FALSE(run_bounded(io, t, [] {}, [&](auto h) { client.async_write(asio::buffer(std::string("hello")), h); }));
  EXPECT_EQ(read(host), "hello");
}

// Connections that never start their TLS handshake fill a small relay; a
// newcomer from another block gets in by cutting the oldest of them off.
TEST(RelayTls, HandshakesThatNeverComeMakeRoomForNewcomers) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  auto relay = RelayProcess::start({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--max-connections",
                                    "8", "--request-timeout", "60"});
  std::vector<std::unique_ptr<kiv::test::RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<kiv::test::RawClient>("127.0.0." + std::to_string(2 + i % 2)));
    ASSERT_FALSE(silent.back()->connect(relay.port()));
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(certificate.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  auto [response, ec] = claim_over_tls(ctx, relay.port(), "127.1.0.1");
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  int dropped = 0;
  for (auto& c : silent)
    if (c->dropped_within(std::chrono::milliseconds(0))) ++dropped;
  EXPECT_EQ(dropped, 1);
  silent.clear();
  EXPECT_EQ(relay.stop(), 0);
}

// Past its rate of new connections an address is not answered under TLS
// (an answer would cost a handshake): the connection is closed at once.
TEST(RelayTls, NewConnectionsPastTheirRateAreClosedUnanswered) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  auto relay = RelayProcess::start(
      {"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--connections-per-minute", "2"});
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(certificate.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  for (int i = 0; i < 2; ++i) {
    auto [response, ec] = claim_over_tls(ctx, relay.port(), "127.0.0.2");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << response;
  }
  auto [response, ec] = claim_over_tls(ctx, relay.port(), "127.0.0.2");
  EXPECT_TRUE(ec) << "a handshake was answered";
  EXPECT_EQ(response, "");
  auto [other, other_ec] = claim_over_tls(ctx, relay.port(), "127.0.0.3");
  EXPECT_EQ(other.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << other;
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
