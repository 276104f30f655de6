// Load figures for kiv-relay (prints numbers; not a test).
//  1. N channel pairs on a loopback relay pump 1 KiB and 64 KiB messages both
//     ways with a small window per direction: forwarded msgs/s, MB/s, p50/p99
//     one-way latency through the relay.
//  2. The same traffic against a plain loopback Beast WebSocket echo server
//     (one hop there and back, the same two TCP legs as through the relay).
//  3. Relay RSS with many idle channels.
// Usage: kiv-relay-load-bench [pairs=32] [seconds=3] [idle_channels=4900]

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/relay_protocol.hpp"
#include "relay_child.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kiv::relay_protocol::channel_path;
using kiv::relay_protocol::ChannelRole;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

using Ws = websocket::stream<beast::tcp_stream>;

struct Stats {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::vector<std::int64_t> latencies_ns;
};

// A distinct routing id per i.
std::string channel_id(int i, char fill) {
  std::string id(26, fill);
  for (int k = 0; k < 6; ++k, i /= 26) id[25 - k] = static_cast<char>('a' + i % 26);
  return id;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

asio::awaitable<std::unique_ptr<Ws>> open(std::uint16_t port, std::string target) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->read_message_max(1 << 20);
  ws->binary(true);
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
  co_return ws;
}

// One direction of a connection pair: the writer keeps at most `window`
// messages in flight; the reader records the one-way latency from the
// timestamp at the front of each message.
struct Direction {
  std::size_t size;
  int window;
  Clock::time_point until;
  int in_flight = 0;
  bool done = false;
  asio::steady_timer* slot = nullptr;
  Stats stats;
};

asio::awaitable<void> pump_writer(Ws& ws, Direction& d) {
  std::vector<char> msg(d.size, 'x');
  asio::steady_timer slot(co_await asio::this_coro::executor);
  d.slot = &slot;
  while (Clock::now() < d.until) {
    while (d.in_flight >= d.window) {
      slot.expires_at(Clock::time_point::max());
      co_await slot.async_wait(tuple_awaitable);
    }
    auto t = now_ns();
    std::memcpy(msg.data(), &t, sizeof t);
    ++d.in_flight;
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), tuple_awaitable);
    if (ec) break;
  }
  d.slot = nullptr;
  d.done = true;
}

asio::awaitable<void> pump_reader(Ws& ws, Direction& d) {
  beast::flat_buffer buf;
  for (;;) {
    if (d.done && d.in_flight == 0) break;
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (ec) break;
    std::int64_t t;
    std::memcpy(&t, buf.cdata().data(), sizeof t);
    d.stats.latencies_ns.push_back(now_ns() - t);
    d.stats.messages++;
    d.stats.bytes += n;
    buf.consume(n);
    --d.in_flight;
    if (d.slot) d.slot->cancel();
  }
}

void report(const char* label, std::vector<std::unique_ptr<Direction>>& dirs, double seconds) {
  Stats all;
  for (auto& d : dirs) {
    all.messages += d->stats.messages;
    all.bytes += d->stats.bytes;
    all.latencies_ns.insert(all.latencies_ns.end(), d->stats.latencies_ns.begin(), d->stats.latencies_ns.end());
  }
  std::sort(all.latencies_ns.begin(), all.latencies_ns.end());
  auto pct = [&](double p) {
    if (all.latencies_ns.empty()) return 0.0;
    return all.latencies_ns[static_cast<std::size_t>(p * static_cast<double>(all.latencies_ns.size() - 1))] / 1000.0;
  };
  std::printf("%-34s %10.0f msg/s %9.1f MB/s   p50 %8.0f us   p99 %8.0f us\n", label,
              static_cast<double>(all.messages) / seconds, static_cast<double>(all.bytes) / seconds / 1e6, pct(0.5),
              pct(0.99));
}

// Relay: pairs × (client→host and host→client).
// Warms up for a second, measures until `until`, reports, then closes the connections.
void measure(asio::io_context& io, Clock::time_point until, const char* label,
             std::vector<std::unique_ptr<Direction>>& dirs, std::vector<std::unique_ptr<Ws>>& conns) {
  io.run_for(std::chrono::seconds(1));
  for (auto& d : dirs) d->stats = {};
  auto start = Clock::now();
  io.run_until(until);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  report(label, dirs, elapsed);
  for (auto& c : conns) beast::get_lowest_layer(*c).close();
}

void run_relay_traffic(std::uint16_t port, int pairs, std::size_t size, double seconds, const char* label,
                       int window = 4) {
  asio::io_context io;
  std::vector<std::unique_ptr<Direction>> dirs;
  std::vector<std::unique_ptr<Ws>> conns;
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + std::chrono::seconds(1);
  for (int i = 0; i < pairs; ++i) {
    std::string id = channel_id(i, 'a');
    asio::co_spawn(io, [&, id]() -> asio::awaitable<void> {
      auto host = co_await open(port, channel_path(id, ChannelRole::host));
      auto client = co_await open(port, channel_path(id, ChannelRole::client));
      beast::flat_buffer b;
      co_await host->async_read(b, asio::use_awaitable);
      b.clear();
      co_await client->async_read(b, asio::use_awaitable);
      host->binary(true);
      client->binary(true);
      auto& up = *dirs.emplace_back(std::make_unique<Direction>(Direction{size, window, until}));
      auto& down = *dirs.emplace_back(std::make_unique<Direction>(Direction{size, window, until}));
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, pump_writer(*client, up), asio::detached);
      asio::co_spawn(ex, pump_reader(*host, up), asio::detached);
      asio::co_spawn(ex, pump_writer(*host, down), asio::detached);
      asio::co_spawn(ex, pump_reader(*client, down), asio::detached);
      conns.push_back(std::move(host));
      conns.push_back(std::move(client));
    }, asio::detached);
  }
  measure(io, until, label, dirs, conns);
}

asio::awaitable<void> echo_session(tcp::socket s) {
  Ws ws(std::move(s));
  ws.read_message_max(1 << 20);
  auto [aec] = co_await ws.async_accept(tuple_awaitable);
  if (aec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (rec) co_return;
    ws.binary(true);
    auto [wec, m] = co_await ws.async_write(buf.cdata(), tuple_awaitable);
    if (wec) co_return;
    buf.consume(n);
  }
}

// Plain Beast echo server on loopback with two threads, for comparison.
void run_echo_traffic(int pairs, std::size_t size, double seconds, const char* label, int window = 4) {
  asio::io_context server_io(2);
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(server_io), tuple_awaitable);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      auto ex = sock.get_executor();
      asio::co_spawn(ex, echo_session(std::move(sock)), asio::detached);
    }
  }, asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });

  asio::io_context io;
  std::vector<std::unique_ptr<Direction>> dirs;
  std::vector<std::unique_ptr<Ws>> conns;
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + std::chrono::seconds(1);
  // Two echo connections per "pair" so that the message count matches the
  // relay's two directions.
  for (int i = 0; i < pairs * 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto ws = co_await open(port, "/");
      auto& d = *dirs.emplace_back(std::make_unique<Direction>(Direction{size, window, until}));
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, pump_writer(*ws, d), asio::detached);
      asio::co_spawn(ex, pump_reader(*ws, d), asio::detached);
      conns.push_back(std::move(ws));
    }, asio::detached);
  }
  measure(io, until, label, dirs, conns);
  server_io.stop();
  for (auto& t : threads) t.join();
}

void run_idle(pid_t relay, std::uint16_t port, int channels) {
  long before = kiv::bench::resident_kib(relay);
  asio::io_context io;
  // Without pending work between batches the context would stop for good.
  auto guard = asio::make_work_guard(io);
  std::vector<std::unique_ptr<Ws>> conns;
  int failed = 0;
  for (int i = 0; i < channels; ++i) {
    std::string id = channel_id(i, 'q');
    asio::co_spawn(io, [&, id]() -> asio::awaitable<void> {
      try {
        conns.push_back(co_await open(port, channel_path(id, ChannelRole::host)));
        conns.push_back(co_await open(port, channel_path(id, ChannelRole::client)));
      } catch (const std::exception&) {
        ++failed;
      }
    }, asio::detached);
    if (i % 200 == 199) io.run_for(std::chrono::milliseconds(50));
  }
  // Until every connection is open or failed (bounded), then let it settle.
  for (int waited = 0; waited < 600 && static_cast<int>(conns.size()) + failed < 2 * channels; ++waited)
    io.run_for(std::chrono::milliseconds(100));
  io.run_for(std::chrono::seconds(2));
  long after = kiv::bench::resident_kib(relay);
  std::size_t open_conns = conns.size();
  std::printf("idle: %zu connections (%d channels requested, %d failed): relay RSS %ld KiB -> %ld KiB, "
              "%.1f KiB per channel\n",
              open_conns, channels, failed, before, after,
              open_conns ? static_cast<double>(after - before) / (static_cast<double>(open_conns) / 2) : 0.0);
  for (auto& c : conns) beast::get_lowest_layer(*c).close();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 32;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  int idle = argc > 3 ? std::atoi(argv[3]) : 4900;

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Each idle channel holds two descriptors here and two in the relay.
  int max_idle = static_cast<int>((lim.rlim_cur - 100) / 2);
  if (idle > max_idle) {
    std::printf("descriptor limit %llu: idle channels capped at %d\n",
                static_cast<unsigned long long>(lim.rlim_cur), max_idle);
    idle = max_idle;
  }

  // Every connection comes from 127.0.0.1 here: one address far past the
  // limits meant for a single client.
  auto relay = kiv::bench::start_relay({.args = {"--max-connections", "100000", "--max-connections-per-address",
                                                 "200000", "--max-waiting-per-address", "200000"}},
                                       std::chrono::seconds(20));
  if (!relay) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str());
    return 1;
  }
  const pid_t pid = relay->process.pid;
  const std::uint16_t port = relay->port;
  std::printf("relay pid %d on port %u, %d pairs, %.1f s per run, window 4 per direction\n", pid, port, pairs,
              seconds);
  run_relay_traffic(port, pairs, 1024, seconds, "relay 1 KiB (one-way latency)");
  run_relay_traffic(port, pairs, 65536, seconds, "relay 64 KiB (one-way latency)");
  run_echo_traffic(pairs, 1024, seconds, "plain echo 1 KiB (round trip)");
  run_echo_traffic(pairs, 65536, seconds, "plain echo 64 KiB (round trip)");
  // Unloaded: one channel, one message at a time each way. Forwarding adds
  // roughly relay one-way minus half the echo round trip (one loopback hop).
  run_relay_traffic(port, 1, 1024, seconds, "relay 1 KiB, 1 channel, window 1", 1);
  run_echo_traffic(1, 1024, seconds, "plain echo 1 KiB, 2 conns, window 1", 1);
  // One channel's throughput against one echo connection.
  run_relay_traffic(port, 1, 65536, seconds, "relay 64 KiB, 1 channel");
  run_echo_traffic(1, 65536, seconds, "plain echo 64 KiB, 2 conns");
  run_idle(pid, port, idle);
  (void)kiv::stop_child(relay->process, SIGTERM, std::chrono::seconds(10));
  return 0;
}
