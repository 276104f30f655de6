// Load figures for kiv-relay (prints numbers; not a test). Three parts:
//  forward  Channels through the relay, the host end echoing each message
//           back through it, against the same driver talking to a plain
//           WebSocket echo server (this program in --echo-server mode: one
//           event-loop thread, one coroutine per connection, like the relay).
//           Same message sizes, same messages in flight; slices alternate
//           between the two so that both see the same machine. Server
//           messages/s, their ratio and CPU time per message of each server.
//  idle     Relay memory (RSS and PSS) with many idle channels, host and
//           client connected on each, held by helper processes (this program
//           in --hold-idle mode) so that the driver's descriptors do not count
//           against one limit.
//  abuse    Honest pairs forwarding while one address opens connections to
//           random channels and sends before "ready" as fast as it can: what
//           the honest pairs saw, what the abuser got, the relay's counters.
//  text     Honest pairs forwarding while 16 connections from 4 addresses
//           send text before "ready" as fast as they can, staying on their
//           connections, then opening new ones whenever the relay ends them:
//           what the honest pairs saw, what the flood got through.
// Every client address is a 127.x.y.z of its own, as distinct machines would
// be, so the relay's limits per address apply as they would in service.
//
// Usage: kiv-relay-load-bench [--quick] [--part forward|idle|abuse|text]... (see --help)

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "net/relay_protocol.hpp"
#include "relay_child.hpp"
#include "relay_metrics.hpp"
#include "ws_load.hpp"

using namespace kiv::bench;
namespace http = beast::http;
namespace protocol = kiv::relay_protocol;
using protocol::channel_path;
using protocol::ChannelRole;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::vector<std::string> parts;
  int pairs = 32;
  int window = 4;
  double seconds = 2.0;
  int rounds = 3;
  int idle_channels = 10000;
  double abuse_seconds = 3.0;
  int abusers = 128;
  int abuse_messages = 16;  // of 16 KiB, sent by each abusing connection at once
  int honest_pairs = 8;
  bool quick = false;
  std::string relay = KIV_RELAY_BIN;  // the program measured
  bool wants(const char* part) const {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  }
  std::chrono::milliseconds warm_up() const { return quick ? 100ms : 500ms; }
};

std::chrono::milliseconds ms(double seconds) { return std::chrono::milliseconds(static_cast<long>(seconds * 1000)); }

// A distinct routing id for each (run, i).
std::string channel_id(int run, int i) {
  std::string id(protocol::kRoutingIdLength, 'a');
  long n = static_cast<long>(run) * 100000 + i;
  for (int k = 0; k < 8; ++k, n /= 26) id[id.size() - 1 - static_cast<std::size_t>(k)] = static_cast<char>('a' + n % 26);
  return id;
}

double driver_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string size_text(std::size_t size) {
  return size % 1024 == 0 ? fmt::format("{} KiB", size / 1024) : fmt::format("{} B", size);
}

// ---- helper modes -------------------------------------------------------------

asio::awaitable<void> echo_session(tcp::socket socket) {
  Ws ws(std::move(socket));
  // What the relay sets on its connections, so that both pay the same.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = 10s;
  timeouts.idle_timeout = protocol::kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(protocol::kMaxMessage);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(tuple_awaitable);
  if (ec) co_return;
  co_await echo_messages(ws, nullptr);
}

// A plain WebSocket echo server on one event-loop thread, until SIGTERM.
int run_echo_server() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, echo_session(std::move(socket)), asio::detached);
    }
  }, asio::detached);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
  return 0;
}

// Channels [first, first + count) held idle, host and client each, 16
// channels per source address; prints "held N failed M" and then holds them
// until stopped.
int run_hold_idle(std::uint16_t port, int first, int count) {
  raise_descriptor_limit();
  asio::io_context io(1);
  std::vector<std::unique_ptr<Ws>> held;
  int next = first, complete = 0, failed = 0;
  std::string first_failure;
  // A bounded number of channels opening at once.
  auto opener = [&]() -> asio::awaitable<void> {
    while (next < first + count) {
      int c = next++;
      auto source = loopback_source(8, c / 16);
      std::string id = channel_id(0, c);
      Opened host = co_await open_ws(port, channel_path(id, ChannelRole::host), source, 60s);
      if (!host.ws) {
        ++failed;
        if (first_failure.empty()) first_failure = host.refusal;
        continue;
      }
      held.push_back(std::move(host.ws));
      Opened client = co_await open_ws(port, channel_path(id, ChannelRole::client), source, 60s);
      if (!client.ws) {
        ++failed;
        if (first_failure.empty()) first_failure = client.refusal;
        continue;
      }
      held.push_back(std::move(client.ws));
      ++complete;
    }
  };
  for (int i = 0; i < 32; ++i) asio::co_spawn(io, opener(), asio::detached);
  io.run();
  std::printf("held %d failed %d%s%s\n", complete, failed, first_failure.empty() ? "" : ": ",
              first_failure.c_str());
  std::fflush(stdout);
  for (;;) pause();
}

// ---- channels with traffic ----------------------------------------------------------

// Channels (or echo connections) with a window of messages in flight each,
// driven on one event loop.
struct Traffic {
  asio::io_context io;
  RoundTrips trips;
  std::uint64_t echoed = 0;  // messages the hosts' ends sent back (through the relay)
  int ready = 0, failed = 0;
  std::string first_failure;
  std::vector<std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Ws>> conns;  // after io: closed before it goes

  void fail(const std::string& why) {
    ++failed;
    if (first_failure.empty()) first_failure = why;
  }
  void start_sender(std::unique_ptr<Ws> ws, std::size_t size, int window) {
    auto& w = *windows.emplace_back(std::make_unique<Window>(Window{size, window}));
    auto& c = *conns.emplace_back(std::move(ws));
    asio::co_spawn(io, send_window(c, w), asio::detached);
    asio::co_spawn(io, receive_window(c, w, trips), asio::detached);
  }
  // A relay channel from two fresh addresses; the host end echoes.
  asio::awaitable<void> open_channel(std::uint16_t port, std::string id, asio::ip::address_v4 host_from,
                                     asio::ip::address_v4 client_from, std::size_t size, int window) {
    Opened host = co_await open_ws(port, channel_path(id, ChannelRole::host), host_from);
    if (!host.ws) {
      fail(host.refusal);
      co_return;
    }
    Opened client = co_await open_ws(port, channel_path(id, ChannelRole::client), client_from);
    if (!client.ws) {
      fail(client.refusal);
      co_return;
    }
    // Both wait for "ready": the relay keeps only a little of what comes before.
    auto host_ready = co_await wait_for_ready(*host.ws, 10s);
    auto client_ready = co_await wait_for_ready(*client.ws, 10s);
    if (host_ready || client_ready) {
      fail("no ready notice: " + (host_ready ? host_ready : client_ready).message());
      co_return;
    }
    auto& h = *conns.emplace_back(std::move(host.ws));
    asio::co_spawn(io, echo_messages(h, &echoed), asio::detached);
    start_sender(std::move(client.ws), size, window);
    ++ready;
  }
  asio::awaitable<void> open_echo(std::uint16_t port, asio::ip::address_v4 from, std::size_t size, int window) {
    Opened c = co_await open_ws(port, "/", from);
    if (!c.ws) {
      fail(c.refusal);
      co_return;
    }
    start_sender(std::move(c.ws), size, window);
    ++ready;
  }
  bool wait_set_up(int expected) {
    return run_until(io, [&] { return ready + failed >= expected; }, 30s) && failed == 0;
  }
  void restart() {
    trips.restart();
    echoed = 0;
  }
  void stop() {
    for (auto& w : windows) w->halt();
    for (auto& c : conns) beast::get_lowest_layer(*c).close();
    run_until(io, [] { return false; }, 5s);
  }
};

// ---- forward ----------------------------------------------------------------------

struct Totals {
  double wall = 0, server_cpu = 0, driver_cpu = 0;
  std::uint64_t handled = 0;  // messages the server forwarded (relay) or echoed (echo)
  std::uint64_t round_trips = 0;
  RoundTrips trips;  // latencies of every slice
  std::uint64_t dropped = 0;
  std::string problem;

  double rate() const { return wall > 0 ? static_cast<double>(handled) / wall : 0; }
  double cpu_us_per_message() const { return handled ? server_cpu / static_cast<double>(handled) * 1e6 : 0; }
};

enum class Server { relay, echo };

// One slice: set up, warm up, measure for `seconds`, tear down.
void run_slice(Server server, const ListeningChild& child, std::size_t size, const Options& o, int run,
               Totals& totals) {
  Traffic t;
  for (int i = 0; i < o.pairs; ++i) {
    auto opening = server == Server::relay
                       ? t.open_channel(child.port, channel_id(run, i), loopback_source(2, i), loopback_source(3, i),
                                        size, o.window)
                       : t.open_echo(child.port, loopback_source(2, i), size, o.window);
    asio::co_spawn(t.io, std::move(opening), asio::detached);
  }
  if (!t.wait_set_up(o.pairs)) {
    totals.problem = fmt::format("set-up: {} of {} failed: {}", t.failed, o.pairs, t.first_failure);
    t.stop();
    return;
  }
  t.io.run_for(o.warm_up());
  t.restart();
  const pid_t pid = child.process.pid;
  double server0 = cpu_seconds(pid), driver0 = driver_cpu_seconds();
  auto start = Clock::now();
  t.io.run_for(ms(o.seconds));
  totals.wall += std::chrono::duration<double>(Clock::now() - start).count();
  totals.server_cpu += cpu_seconds(pid) - server0;
  totals.driver_cpu += driver_cpu_seconds() - driver0;
  totals.round_trips += t.trips.count;
  totals.handled += server == Server::relay ? t.trips.count + t.echoed : t.trips.count;
  totals.trips.ns.insert(totals.trips.ns.end(), t.trips.ns.begin(), t.trips.ns.end());
  totals.trips.worst_ns = std::max(totals.trips.worst_ns, t.trips.worst_ns);
  totals.dropped += t.trips.dropped;
  if (totals.problem.empty() && !t.trips.first_drop.empty()) totals.problem = "dropped: " + t.trips.first_drop;
  t.stop();
}

void print_totals(const char* label, Totals& t, int channels) {
  std::printf("  %-10s %9.0f msg/s  %7.0f per channel  %8.0f round trips/s  rtt p50 %6.0f us  p99 %7.0f us  "
              "server CPU %5.1f us/msg (%3.0f%% busy)  driver %3.0f%% busy\n",
              label, t.rate(), t.rate() / channels, static_cast<double>(t.round_trips) / std::max(t.wall, 1e-9),
              t.trips.percentile_us(0.5), t.trips.percentile_us(0.99), t.cpu_us_per_message(),
              100 * t.server_cpu / std::max(t.wall, 1e-9), 100 * t.driver_cpu / std::max(t.wall, 1e-9));
  if (!t.problem.empty()) std::printf("  %-10s PROBLEM: %s (%llu dropped)\n", label, t.problem.c_str(),
                                      static_cast<unsigned long long>(t.dropped));
}

int run_forward(const Options& o, const std::string& self) {
  auto relay = start_relay({.args = {"--max-connections", "20000"}}, 20s, o.relay);
  if (!relay) return std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str()), 1;
  auto echo = start_listening_child(self, {.args = {"--echo-server"}}, 20s);
  if (!echo) return std::fprintf(stderr, "echo server did not start: %s\n", echo.error().chain().c_str()), 1;
  std::printf("== forward: %d channels (relay) / %d connections (echo), %d messages in flight each, %d rounds of "
              "%.1f s per server, alternating\n",
              o.pairs, o.pairs, o.window, o.rounds, o.seconds);
  std::printf("   msg/s: messages the server moved (relay: forwarded, both directions; echo: echoed). "
              "A round trip is two forwards through the relay, one echo.\n");
  int run = 1;
  bool problem = false;
  for (std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
    Totals through_relay, through_echo;
    for (int r = 0; r < o.rounds; ++r) {
      run_slice(Server::relay, *relay, size, o, run++, through_relay);
      run_slice(Server::echo, *echo, size, o, run++, through_echo);
    }
    std::printf(" %s messages:\n", size_text(size).c_str());
    print_totals("relay", through_relay, o.pairs);
    print_totals("echo", through_echo, o.pairs);
    problem = problem || !through_relay.problem.empty() || !through_echo.problem.empty() ||
              through_relay.handled == 0 || through_echo.handled == 0;
    // The servers share two cores with the driver (and whatever else runs):
    // messages per CPU second compare them fairly, the wall-time rate only
    // on an otherwise idle machine with a core each.
    double per_cpu = through_relay.cpu_us_per_message() > 0
                         ? through_echo.cpu_us_per_message() / through_relay.cpu_us_per_message()
                         : 0;
    double wall = through_echo.rate() > 0 ? through_relay.rate() / through_echo.rate() : 0;
    std::printf("  relay/echo: %.0f%% of the echo's messages per CPU second (target >= 50%%: %s); wall-time rate "
                "%.0f%%\n",
                100 * per_cpu, per_cpu >= 0.5 ? "met" : "NOT met", 100 * wall);
  }
  (void)kiv::stop_child(echo->process, SIGTERM, 10s);
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  return problem ? 1 : 0;
}

// ---- idle -------------------------------------------------------------------------

int run_idle(const Options& o, const std::string& self) {
  int channels = o.idle_channels;
  std::printf("== idle: %d channels, host and client connected on each, 16 channels per client address\n", channels);
  // The relay needs a descriptor per connection and a few of its own; it
  // raises its soft limit to the hard one, which this process may raise
  // first when it is allowed to.
  const rlim_t wanted = static_cast<rlim_t>(2 * channels + 64);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
      std::printf("   the descriptor hard limit %llu cannot be raised to %llu here (%s)\n",
                  static_cast<unsigned long long>(lim.rlim_max), static_cast<unsigned long long>(wanted),
                  std::strerror(errno));
  }
  auto relay = start_relay({.args = {"--max-connections", std::to_string(2 * channels + 100)}}, 20s, o.relay);
  if (!relay) return std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str()), 1;
  const pid_t pid = relay->process.pid;
  long fd_limit = open_files_limit(pid);
  int reachable = static_cast<int>((fd_limit - 64) / 2);
  if (fd_limit > 0 && channels > reachable) {
    std::printf("   LIMITED: the relay may open %ld descriptors (its hard limit), about %d idle channels; "
                "measuring at %d\n",
                fd_limit, reachable, reachable);
    channels = reachable;
  }
  long rss0 = resident_kib(pid), pss0 = proportional_kib(pid);
  // Helpers of 4,000 channels each stay well within one process's descriptors.
  constexpr int kPerHelper = 4000;
  std::vector<kiv::ChildProcess> helpers;
  std::vector<kiv::ChildOutput> outputs;
  auto started = Clock::now();
  for (int first = 0; first < channels; first += kPerHelper) {
    int count = std::min(kPerHelper, channels - first);
    auto helper = kiv::spawn_child(self, {.args = {"--hold-idle", std::to_string(relay->port), std::to_string(first),
                                                   std::to_string(count)},
                                          .out = kiv::ChildStream::pipe});
    if (!helper) return std::fprintf(stderr, "helper did not start: %s\n", helper.error().chain().c_str()), 1;
    helpers.push_back(std::move(*helper));
    outputs.emplace_back();
  }
  int held = 0, failed = 0;
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    auto line = kiv::wait_for_stdout(helpers[i], outputs[i],
                                     [](std::string_view out) { return out.find('\n') != std::string_view::npos; },
                                     300s);
    int h = 0, f = 0;
    if (!line || std::sscanf(outputs[i].out.c_str(), "held %d failed %d", &h, &f) != 2) {
      std::printf("   helper %zu gave no count: %s\n", i, line ? outputs[i].out.c_str() : line.error().chain().c_str());
      continue;
    }
    held += h;
    failed += f;
    if (f) std::printf("   helper %zu: %s", i, outputs[i].out.c_str());
  }
  double open_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Until the relay counts every held channel as joined (bounded).
  double joined = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    joined = metric(fetch_metrics(relay->port), "kiv_relay_channels{state=\"joined\"}");
    if (joined >= held) break;
  }
  long rss1 = resident_kib(pid), pss1 = proportional_kib(pid);
  double per_channel = held ? static_cast<double>(rss1 - rss0) / held : 0;
  double for_10k_mib = (static_cast<double>(rss0) + per_channel * 10000) / 1024;
  std::printf("   %d channels held (%d failed, %.0f joined at the relay) in %.1f s\n", held, failed, joined,
              open_seconds);
  std::printf("   relay RSS %ld -> %ld KiB, PSS %ld -> %ld KiB: %.2f KiB RSS, %.2f KiB PSS per channel\n", rss0, rss1,
              pss0, pss1, per_channel, held ? static_cast<double>(pss1 - pss0) / held : 0);
  std::printf("   10,000 idle channels: %.0f MiB (target < 200 MiB: %s)%s\n", for_10k_mib,
              for_10k_mib < 200 ? "met" : "NOT met", held < 10000 ? ", extrapolated from the count reached" : "");
  for (auto& h : helpers) (void)kiv::stop_child(h, SIGTERM, 10s);
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  return held == channels ? 0 : 1;
}

// ---- abuse ------------------------------------------------------------------------

// What the abusing address got, by outcome.
struct AbuseTally {
  std::atomic<std::uint64_t> attempts{0};
  std::map<std::string, std::uint64_t> outcomes;
};

// `count` messages of 16 KiB at once, long before anyone could say "ready".
asio::awaitable<int> send_early(Ws& ws, int count) {
  std::vector<char> msg(16 * 1024, 'a');
  int sent = 0;
  for (; sent < count; ++sent) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), tuple_awaitable);
    if (ec) break;
  }
  co_return sent;
}


// One connection from the abusing address to a random channel, as fast as
// it goes.
asio::awaitable<void> abuse_once(std::uint16_t port, int messages, std::mt19937_64& rng, AbuseTally& tally) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto role = rng() % 2 ? ChannelRole::host : ChannelRole::client;
  Opened o = co_await open_ws(port, channel_path(random_routing_id(rng), role),
                              asio::ip::make_address_v4("127.0.0.2"), 5s);
  ++tally.attempts;
  if (!o.ws) {
    ++tally.outcomes[o.refusal];
    co_return;
  }
  beast::get_lowest_layer(*o.ws).expires_after(5s);
  auto [sent, end] = co_await (send_early(*o.ws, messages) && read_until_closed(*o.ws));
  ++tally.outcomes["upgraded, then " + end];
}

// The honest pairs of the runs against an abuser (1 KiB messages, from
// addresses of their own, channels of `run`), set up and warmed up.
bool set_up_honest(Traffic& honest, std::uint16_t port, int run, const Options& o) {
  for (int i = 0; i < o.honest_pairs; ++i)
    asio::co_spawn(honest.io,
                   honest.open_channel(port, channel_id(run, i), loopback_source(4, i), loopback_source(5, i), 1024,
                                       o.window),
                   asio::detached);
  if (!honest.wait_set_up(o.honest_pairs)) {
    std::printf("   honest set-up failed: %s\n", honest.first_failure.c_str());
    return false;
  }
  honest.io.run_for(o.warm_up());
  return true;
}

struct Phase {
  double wall = 0, relay_cpu = 0;
  RoundTrips trips;
};

Phase measure_phase(Traffic& t, pid_t relay, std::chrono::milliseconds length) {
  Phase p;
  t.restart();
  double cpu0 = cpu_seconds(relay);
  auto start = Clock::now();
  t.io.run_for(length);
  p.wall = std::chrono::duration<double>(Clock::now() - start).count();
  p.relay_cpu = cpu_seconds(relay) - cpu0;
  p.trips = t.trips;
  return p;
}

void print_phase(const char* label, Phase& p, int pairs) {
  std::printf("   %-22s %8.0f round trips/s (%6.0f per pair)  rtt p50 %6.0f us  p99 %7.0f us  worst %7.1f ms  "
              "relay %3.0f%% busy\n",
              label, static_cast<double>(p.trips.count) / p.wall, static_cast<double>(p.trips.count) / p.wall / pairs,
              p.trips.percentile_us(0.5), p.trips.percentile_us(0.99), static_cast<double>(p.trips.worst_ns) / 1e6,
              100 * p.relay_cpu / p.wall);
}

// New honest channels while the abuse goes on: set up, one round trip, closed.
struct Probes {
  int ok = 0, refused = 0;
  std::string first_refusal;
  double worst_ms = 0;
  bool stop = false;
  bool finished = false;
};

asio::awaitable<void> probe_new_channels(std::uint16_t port, Probes& p) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; !p.stop; ++i) {
    auto start = Clock::now();
    std::string id = channel_id(9, i);
    Opened host = co_await open_ws(port, channel_path(id, ChannelRole::host), loopback_source(6, i));
    std::string refusal = host.refusal;
    Opened client;
    if (host.ws) {
      client = co_await open_ws(port, channel_path(id, ChannelRole::client), loopback_source(7, i));
      refusal = client.refusal;
    }
    if (client.ws) {
      auto host_ready = co_await wait_for_ready(*host.ws, 10s);
      auto client_ready = co_await wait_for_ready(*client.ws, 10s);
      if (host_ready || client_ready) refusal = "no ready notice";
    }
    if (refusal.empty()) {
      ++p.ok;
      p.worst_ms = std::max(p.worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++p.refused;
      if (p.first_refusal.empty()) p.first_refusal = refusal;
    }
    pause.expires_after(50ms);
    co_await pause.async_wait(tuple_awaitable);
  }
  p.finished = true;
}

int run_abuse(const Options& o) {
  auto relay = start_relay({.args = {"--max-connections", "20000"}}, 20s, o.relay);
  if (!relay) return std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str()), 1;
  const pid_t pid = relay->process.pid;
  std::printf("== abuse: %d honest pairs (1 KiB, %d in flight each) from their own addresses; %d connections at "
              "a time from 127.0.0.2 to random channels, each sending %d x 16 KiB at once\n",
              o.honest_pairs, o.window, o.abusers, o.abuse_messages);
  Traffic honest;
  if (!set_up_honest(honest, relay->port, 1, o)) return 1;
  long rss0 = resident_kib(pid);
  Phase alone = measure_phase(honest, pid, ms(o.abuse_seconds));

  // The abuser runs on a loop and thread of its own, so that its own work
  // does not delay the honest pairs' loop here.
  AbuseTally abuse;
  std::atomic<bool> abusing{true};
  std::thread abuser([&] {
    asio::io_context io(1);
    std::mt19937_64 rng(18);
    for (int i = 0; i < o.abusers; ++i)
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (abusing.load(std::memory_order_relaxed)) co_await abuse_once(relay->port, o.abuse_messages, rng, abuse);
      }, asio::detached);
    io.run();
  });
  Probes probes;
  asio::co_spawn(honest.io, probe_new_channels(relay->port, probes), asio::detached);
  Phase attacked = measure_phase(honest, pid, ms(o.abuse_seconds));
  const std::uint64_t attempts = abuse.attempts.load();
  long rss_attacked = resident_kib(pid);
  probes.stop = true;
  abusing = false;
  abuser.join();
  std::string metrics = fetch_metrics(relay->port);
  // Let the last probe finish.
  run_until(honest.io, [&] { return probes.finished; }, 30s);

  std::printf("   honest pairs:\n");
  print_phase("alone", alone, o.honest_pairs);
  print_phase("during the abuse", attacked, o.honest_pairs);
  std::printf("   honest connections dropped: %llu%s%s; new honest channels during the abuse: %d set up (worst %.1f "
              "ms), %d refused%s%s\n",
              static_cast<unsigned long long>(attacked.trips.dropped + alone.trips.dropped),
              honest.trips.first_drop.empty() ? "" : ", first: ", honest.trips.first_drop.c_str(), probes.ok,
              probes.worst_ms, probes.refused, probes.first_refusal.empty() ? "" : ", first: ",
              probes.first_refusal.c_str());
  // What the relay spent on the abuser: its CPU time during the abuse less
  // what the honest traffic of that phase cost at the rate seen alone.
  double honest_cpu = alone.trips.count ? alone.relay_cpu / static_cast<double>(alone.trips.count) *
                                              static_cast<double>(attacked.trips.count)
                                        : 0;
  std::printf("   abuser: %llu connections in %.1f s (%.0f/s), about %.0f us of relay CPU each:\n",
              static_cast<unsigned long long>(attempts), attacked.wall, static_cast<double>(attempts) / attacked.wall,
              attempts ? (attacked.relay_cpu - honest_cpu) / static_cast<double>(attempts) * 1e6 : 0);
  for (auto& [outcome, n] : abuse.outcomes)
    std::printf("     %8llu  %s\n", static_cast<unsigned long long>(n), outcome.c_str());
  std::printf("   relay RSS %ld KiB before, %ld KiB during the abuse, peak %ld KiB\n", rss0, rss_attacked,
              std::max(rss_attacked, peak_resident_kib(pid)));
  std::printf("   relay /metrics refusals:");
  for (const char* reason : {"address_connections", "address_waiting", "overflow", "capacity", "timeout",
                             "bad_request", "not_found"})
    std::printf(" %s %.0f", reason, metric(metrics, fmt::format("kiv_relay_refusals_total{{reason=\"{}\"}}", reason)));
  std::printf("; forwarded messages %.0f\n", metric(metrics, "kiv_relay_forwarded_messages_total"));
  honest.stop();
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  // Figures, not verdicts; but an honest pair cut off, or none forwarding,
  // means the run did not show what it is for.
  return alone.trips.dropped + attacked.trips.dropped == 0 && attacked.trips.count > 0 ? 0 : 1;
}

// ---- text flood -----------------------------------------------------------------

// 16 connections from 4 addresses, each to a channel of its own, sending text
// before "ready" as fast as they can for `length` and reading nothing; with
// `reconnect` each opens a new one whenever the relay ends its connection.
struct TextFlood {
  std::uint64_t bytes = 0;
  int connections = 0, ended = 0;
};

TextFlood flood_text(std::uint16_t port, std::chrono::milliseconds length, bool reconnect) {
  TextFlood out;
  const std::string text = frames(kiv::ws_frame::Opcode::text, std::string(16 * 1024, 't'), 64);
  const auto until = Clock::now() + length;
  asio::io_context io(1);
  std::mt19937_64 rng(19);
  for (int k = 0; k < 16; ++k)
    asio::co_spawn(io, [&, k]() -> asio::awaitable<void> {
      do {
        Opened c = co_await open_ws(port, channel_path(random_routing_id(rng), ChannelRole::host),
                                    asio::ip::make_address_v4(fmt::format("127.0.5.{}", 1 + k % 4)), 5s);
        if (!c.ws) co_return;
        ++out.connections;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        Flood f = co_await flood(beast::get_lowest_layer(*c.ws).socket(), text, left, ~std::uint64_t{0});
        out.bytes += f.bytes;
        if (!f.ended_by.empty()) ++out.ended;
      } while (reconnect && Clock::now() < until);
    }, asio::detached);
  io.run();
  return out;
}

int run_text_flood(const Options& o) {
  auto relay = start_relay({.args = {"--max-connections", "20000"}}, 20s, o.relay);
  if (!relay) return std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str()), 1;
  const pid_t pid = relay->process.pid;
  std::printf("== text: %d honest pairs (1 KiB, %d in flight each) from their own addresses; 16 connections from 4 "
              "other addresses sending 16 KiB text messages before \"ready\" as fast as they can, reading nothing\n",
              o.honest_pairs, o.window);
  Traffic honest;
  if (!set_up_honest(honest, relay->port, 2, o)) return 1;
  Phase alone = measure_phase(honest, pid, ms(o.abuse_seconds));
  std::printf("   honest pairs:\n");
  print_phase("alone", alone, o.honest_pairs);
  std::uint64_t dropped = alone.trips.dropped;
  for (bool reconnect : {false, true}) {
    TextFlood flooded;
    // On a thread of its own, so that its work does not delay the honest pairs' loop here.
    std::thread flooder([&] { flooded = flood_text(relay->port, ms(o.abuse_seconds), reconnect); });
    Phase during = measure_phase(honest, pid, ms(o.abuse_seconds));
    flooder.join();
    dropped += during.trips.dropped;
    print_phase(reconnect ? "during, reconnecting" : "during the text flood", during, o.honest_pairs);
    std::printf("   %-22s %.0f MiB of text taken by the relay's socket from %d connections, %d of them ended by the "
                "relay\n",
                "", static_cast<double>(flooded.bytes) / (1 << 20), flooded.connections, flooded.ended);
  }
  std::string metrics = fetch_metrics(relay->port);
  std::printf("   relay /metrics refusals: overflow %.0f, address_connections %.0f\n",
              metric(metrics, "kiv_relay_refusals_total{reason=\"overflow\"}"),
              metric(metrics, "kiv_relay_refusals_total{reason=\"address_connections\"}"));
  honest.stop();
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  return dropped == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Load figures for kiv-relay: forwarding against a plain echo, idle memory, an abuse run",
               "kiv-relay-load-bench"};
  Options o;
  app.add_flag("--quick", o.quick, "A short smoke run: few channels, short slices");
  app.add_option("--part", o.parts, "Run only this part (repeatable); all by default")
      ->check(CLI::IsMember({"forward", "idle", "abuse", "text"}));
  auto positive = [&app](const char* name, auto& value, const char* help) {
    app.add_option(name, value, help)->capture_default_str()->check(CLI::PositiveNumber);
  };
  positive("--pairs", o.pairs, "Channels (and echo connections) in the forwarding run");
  positive("--window", o.window, "Messages in flight per channel");
  positive("--seconds", o.seconds, "Measured length of one slice");
  positive("--rounds", o.rounds, "Slices per server and message size");
  positive("--idle-channels", o.idle_channels, "Idle channels held");
  positive("--abuse-seconds", o.abuse_seconds, "Length of each abuse phase");
  positive("--abusers", o.abusers, "Connections at a time from the abusing address");
  positive("--abuse-messages", o.abuse_messages, "Messages of 16 KiB each abusing connection sends at once");
  positive("--honest-pairs", o.honest_pairs, "Honest pairs during the abuse run");
  app.add_option("--relay", o.relay, "The relay program measured (another build's, say)")->capture_default_str();
  // Helper modes, for this program's own children.
  bool echo_server = false;
  std::vector<int> hold;
  app.add_flag("--echo-server", echo_server)->group("");
  app.add_option("--hold-idle", hold)->expected(3)->group("");
  CLI11_PARSE(app, argc, argv);
  if (echo_server) return run_echo_server();
  if (hold.size() == 3) return run_hold_idle(static_cast<std::uint16_t>(hold[0]), hold[1], hold[2]);
  if (o.quick) {
    o.pairs = std::min(o.pairs, 4);
    o.seconds = 0.3;
    o.rounds = 1;
    o.idle_channels = std::min(o.idle_channels, 300);
    o.abuse_seconds = 0.5;
    o.abusers = std::min(o.abusers, 32);
    o.honest_pairs = std::min(o.honest_pairs, 2);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1)
    std::printf("load average %.1f on %u cores before the run: wall-time rates are only as steady as that\n", load[0],
                std::thread::hardware_concurrency());
  int failed = 0;
  if (o.wants("forward")) failed += run_forward(o, self);
  if (o.wants("idle")) failed += run_idle(o, self);
  if (o.wants("abuse")) failed += run_abuse(o);
  if (o.wants("text")) failed += run_text_flood(o);
  return failed ? 1 : 0;
}
