// Tunnel round trips on loopback: a client session, run as kiv-client runs
// it, and a host tunnel meet on an in-process relay stand-in that forwards
// binary messages between them; the host side echoes every DATA frame back on
// the same stream. Figures: round-trip time of small messages, and throughput
// of large ones (bytes counted both ways), through the client's streams,
// framing, Noise, two WebSocket hops and the queues on both sides.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/url.hpp"
#include "session/client_streams.hpp"
#include "session/tunnel.hpp"
#include "session_task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace kiv;

namespace {

using RelaySocket = websocket::stream<tcp::socket>;

// Pairs the first host and the first client connection, says "ready" to both
// and forwards binary messages both ways.
struct ForwardingRelay {
  explicit ForwardingRelay(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> run() {
    std::shared_ptr<RelaySocket> host, client;
    while (!host || !client) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto ws = std::make_shared<RelaySocket>(std::move(socket));
      beast::http::request<beast::http::empty_body> request;
      beast::flat_buffer buffer;
      co_await beast::http::async_read(ws->next_layer(), buffer, request, asio::use_awaitable);
      co_await ws->async_accept(request, asio::use_awaitable);
      ws->read_message_max(70000);
      (std::string(request.target()).find("role=host") != std::string::npos ? host : client) = ws;
    }
    for (auto& ws : {host, client}) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string("ready")), asio::use_awaitable);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, forward(host, client, nullptr), asio::detached);
    asio::co_spawn(ex, forward(client, host, &client_end), asio::detached);
  }

  // `ended`, when given, learns whether `from` ended with a close frame.
  static asio::awaitable<void> forward(std::shared_ptr<RelaySocket> from, std::shared_ptr<RelaySocket> to,
                                       std::promise<bool>* ended) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await from->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ended) ended->set_value(ec == websocket::error::closed);
        co_return;
      }
      to->binary(true);
      auto [wec, w] = co_await to->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      (void)n;
      (void)w;
      if (wec) co_return;
      buffer.consume(buffer.size());
    }
  }

  tcp::acceptor acceptor;
  std::promise<bool> client_end;  // true once the client said goodbye with a close frame
};

// The host's side: wait, handshake, tunnel, and an echo in place of the dispatcher.
asio::awaitable<void> echo_host(std::string base, KeyPair host, Key32 client_pub) {
  auto url = endpoint_url(base, "/v1/ch/bench?role=host", true);
  auto socket = co_await ws::open_websocket(*url, std::nullopt);
  if (!socket) co_return;
  if (!co_await wait_for_peer(*socket)) co_return;
  auto session = co_await timed_handshake(*socket, host.private_key, client_pub, false);
  if (!session) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto outbound = make_queue<Bytes>(ex, kFrameQueueCapacity);
  auto inbound = make_queue<Frame>(ex, kFrameQueueCapacity);
  (void)outbound.sender.try_send(encode_frame(4, 0, 0, as_bytes(std::string("{}"))));
  asio::co_spawn(ex,
                 run_tunnel(std::move(*socket), std::move(session->sender), std::move(session->receiver),
                            std::move(outbound.receiver), std::move(inbound.sender)),
                 asio::detached);
  while (auto frame = co_await inbound.receiver.recv()) {
    if (frame->kind != FrameKind::data) continue;
    co_await outbound.sender.send(encode_frame(2, frame->stream_id, frame->flags, frame->payload.span()));
  }
}

struct Rig {
  Rig() {
    asio::co_spawn(asio::make_strand(io), relay.run(), asio::detached);
    asio::co_spawn(asio::make_strand(io), echo_host(relay.base_url(), host, client.public_key), asio::detached);
    threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this] { io.run(); });
    HostTarget target{relay.base_url(), "bench", client.private_key, host.public_key, std::nullopt};
    auto started = asio::co_spawn(strand, bench::start_session(std::move(target)), asio::use_future).get();
    if (!started) throw std::runtime_error(started.error().chain());
    session = std::move(*started);
    run([this]() -> asio::awaitable<void> {
      std::string path = "/devtools/browser/kiv";
      auto opened = co_await session.link->open_stream(std::move(path));
      if (!opened) throw std::runtime_error(opened.error().chain());
      stream = std::move(*opened);
    });
  }
  ~Rig() {
    // Ends the session on purpose, as a stopped client does: the stream goes,
    // then the session task is stopped and waited for.
    auto client_end = relay.client_end.get_future();
    run([this]() -> asio::awaitable<void> {
      stream = RemoteStream{};
      session.stop.reset();
      (void)co_await session.ended.recv();
    });
    session = bench::SessionTask{};
    if (client_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !client_end.get())
      std::fprintf(stderr, "tunnel-bench: the client's session did not end with a close frame\n");
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class F>
  void run(F f) {
    asio::co_spawn(strand, f(), asio::use_future).get();
  }
  // One message out and its echo back.
  void round_trip(const Bytes& message) {
    run([&]() -> asio::awaitable<void> {
      Bytes copy = message;
      auto sent = co_await stream.send(std::move(copy));
      if (!sent) throw std::runtime_error(sent.error().chain());
      auto echo = co_await stream.receive();
      if (!echo || echo->size() != message.size()) throw std::runtime_error("bad echo");
    });
  }

  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  ForwardingRelay relay{io};
  KeyPair host = *generate_keypair();
  KeyPair client = *generate_keypair();
  bench::SessionTask session;
  RemoteStream stream;
  std::vector<std::thread> threads;
};

void BM_TunnelRoundTrip(benchmark::State& state) {
  Rig rig;
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  Bytes message = Bytes::copy(text);
  for (auto _ : state) rig.round_trip(message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_TunnelRoundTrip)->Arg(100)->Arg(64 * 1024)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
