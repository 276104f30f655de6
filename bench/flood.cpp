// Memory of each program under floods that cost the flooder nothing to send
// (prints figures; not a test). The flooder writes as fast as it can and
// reads nothing, not even the answers to its pings:
//   relay   pings before "ready" (one connection, no partner); text before
//           "ready" (16 connections from 4 addresses, reconnecting when
//           closed); pings after "ready" (the flooder holds both ends of a
//           channel); the same while the partner has filled the way to the
//           flooder first, so that the relay's answers cannot leave;
//   host    pings from a stand-in relay (this program) while kiv-host waits
//           for its peer;
//   client  pings from a local tool at kiv-client's DevTools endpoint.
// For each: the attacked program's resident memory before (the idle figure)
// and its peak during the flood over that (goal: under 10 MiB), what the
// flood got through and what ended it.
//
//   kiv-flood-bench [--seconds 2] [--cap-mib 1024] [--part relay|host|client]... [--bins DIR] [--browser SCRIPT]
//
// --bins DIR takes the programs from another build (a build tree or a
// directory of copies), e.g. to compare with an older one.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <random>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "kiv_programs.hpp"
#include "net/relay_protocol.hpp"
#include "pairing/peers.hpp"
#include "relay_child.hpp"
#include "ws_load.hpp"

using namespace kiv::bench;
namespace fs = std::filesystem;
namespace protocol = kiv::relay_protocol;
using kiv::ws_frame::Opcode;
using protocol::channel_path;
using protocol::ChannelRole;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::vector<std::string> parts;
  double seconds = 2.0;
  int cap_mib = 1024;  // per flooding connection
  std::string bins;
  std::string browser = std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh";
  bool wants(const char* part) const {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  }
  std::chrono::milliseconds length() const { return std::chrono::milliseconds(static_cast<long>(seconds * 1000)); }
  std::uint64_t cap() const { return static_cast<std::uint64_t>(cap_mib) << 20; }
};

// Unwinds to main, so that every child started so far is stopped on the way.
struct Failed {
  std::string what;
};
[[noreturn]] void fail(const std::string& what) { throw Failed{what}; }

template <class T>
T got(kiv::Result<T> r, const std::string& what) {
  if (!r) fail(what + ": " + r.error().chain());
  return std::move(*r);
}

// Runs `task` on a loop of its own to its end (bounded by `limit`).
template <class T>
T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 120s) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(limit);
  if (done.wait_for(0s) != std::future_status::ready) fail("a step did not finish in time");
  return done.get();
}

// The pings a flood is made of: 125-byte payloads (the most a ping carries),
// in chunks of about 1 MiB.
std::string ping_chunk(bool masked) { return frames(Opcode::ping, std::string(125, 'p'), 8000, masked); }

// The attacked program's memory around a flood.
struct Watch {
  pid_t pid;
  long idle_kib = 0;
  double cpu0 = 0;
  explicit Watch(pid_t p) : pid(p) {
    if (!reset_peak_resident(pid)) fail("cannot reset the peak memory of process " + std::to_string(pid));
    idle_kib = resident_kib(pid);
    cpu0 = cpu_seconds(pid);
  }
  void print(const char* program, const std::string& what, const Flood& f, const std::string& outcome) const {
    const double peak = static_cast<double>(peak_resident_kib(pid) - idle_kib) / 1024;
    std::printf("  %-7s %-46s idle %6.1f MiB  peak +%7.1f MiB (goal < 10 MiB: %s)  flooded %8.1f MiB in %.1f s, "
                "its CPU %.2f s; %s\n",
                program, what.c_str(), static_cast<double>(idle_kib) / 1024, peak, peak < 10 ? "met" : "NOT met",
                static_cast<double>(f.bytes) / (1 << 20), f.seconds, cpu_seconds(pid) - cpu0, outcome.c_str());
    std::fflush(stdout);
  }
};

std::string outcome_of(const Flood& f, const std::string& after) {
  return (f.ended_by.empty() ? std::string("went on to its end") : "the connection ended: " + f.ended_by) + "; " +
         after;
}

// ---- relay ---------------------------------------------------------------------------

// One connection, no partner, pinging.
void relay_pings_before_ready(const Programs& p, const Options& o, std::mt19937_64& rng) {
  auto relay = got(start_relay({.args = {}, .set_env = {{"KIV_LOG", "warn"}}}, 20s, p.relay), "relay");
  std::string outcome;
  Watch watch(relay.process.pid);
  Flood f = run([&]() -> asio::awaitable<Flood> {
    Opened c = co_await open_ws(relay.port, channel_path(random_routing_id(rng), ChannelRole::host),
                                asio::ip::make_address_v4("127.0.3.1"));
    if (!c.ws) fail("flooder not let in: " + c.refusal);
    Flood done = co_await flood(beast::get_lowest_layer(*c.ws).socket(), ping_chunk(true), o.length(), o.cap());
    // What the relay said meanwhile, as far as the connection still tells.
    beast::get_lowest_layer(*c.ws).expires_after(5s);
    outcome = "then read: " + co_await read_until_closed(*c.ws);
    co_return done;
  }());
  watch.print("relay", "pings before \"ready\", 1 connection", f, outcome_of(f, outcome));
  (void)kiv::stop_child(relay.process, SIGTERM, 10s);
}

// 16 connections from 4 addresses, each sending text as fast as it can and
// opening a new one (to another channel) whenever the relay ends it.
void relay_text_before_ready(const Programs& p, const Options& o, std::mt19937_64& rng) {
  auto relay = got(start_relay({.args = {}, .set_env = {{"KIV_LOG", "warn"}}}, 20s, p.relay), "relay");
  Watch watch(relay.process.pid);
  Flood total;
  int connections = 0, ended = 0;
  const std::string text = frames(Opcode::text, std::string(16 * 1024, 't'), 64);
  const auto until = Clock::now() + o.length();
  asio::io_context io;
  for (int k = 0; k < 16; ++k)
    asio::co_spawn(io, [&, k]() -> asio::awaitable<void> {
      while (Clock::now() < until) {
        Opened c = co_await open_ws(relay.port, channel_path(random_routing_id(rng), ChannelRole::host),
                                    asio::ip::make_address_v4(fmt::format("127.0.4.{}", 1 + k % 4)));
        if (!c.ws) co_return;
        ++connections;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        Flood f = co_await flood(beast::get_lowest_layer(*c.ws).socket(), text, left, o.cap());
        total.bytes += f.bytes;
        if (!f.ended_by.empty()) ++ended;
      }
    }, asio::detached);
  io.run();
  total.seconds = o.seconds;
  watch.print("relay", "text before \"ready\", 16 connections", total,
              fmt::format("{} connections, {} of them ended by the relay", connections, ended));
  (void)kiv::stop_child(relay.process, SIGTERM, 10s);
}

// Both ends of a channel held by the flooder, the host end pinging. With
// `filled`, the client end first sends more than the way to the host end
// holds, so that the relay's answers cannot leave.
void relay_pings_after_ready(const Programs& p, const Options& o, std::mt19937_64& rng, bool filled) {
  auto relay = got(start_relay({.args = {}, .set_env = {{"KIV_LOG", "warn"}}}, 20s, p.relay), "relay");
  std::string outcome;
  std::optional<Watch> watch;
  Flood f = run([&]() -> asio::awaitable<Flood> {
    const std::string id = random_routing_id(rng);
    Opened host = co_await open_ws(relay.port, channel_path(id, ChannelRole::host), loopback_source(3, 2));
    Opened client = co_await open_ws(relay.port, channel_path(id, ChannelRole::client), loopback_source(3, 3));
    if (!host.ws || !client.ws) fail("channel not set up: " + host.refusal + client.refusal);
    if (co_await wait_for_ready(*host.ws, 10s) || co_await wait_for_ready(*client.ws, 10s)) fail("no ready notice");
    if (filled) {
      const std::string block(60000, 'x');
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await client.ws->async_write(asio::buffer(block), tuple_awaitable);
        if (ec) fail("filling the way: " + ec.message());
      }
    }
    watch.emplace(relay.process.pid);
    Flood done = co_await flood(beast::get_lowest_layer(*host.ws).socket(), ping_chunk(true), o.length(), o.cap());
    outcome = "the relay kept it open";
    co_return done;
  }());
  watch->print("relay", filled ? "pings after \"ready\", the way back full" : "pings after \"ready\"", f,
               outcome_of(f, outcome));
  (void)kiv::stop_child(relay.process, SIGTERM, 10s);
}

// ---- host and client --------------------------------------------------------------------

// The client's endpoint first (through the real relay), then the host's relay
// connection (its peer record pointed at a stand-in relay).
void host_and_client(const Programs& p, const Options& o) {
  const ScratchDir scratch_dir(fmt::format("kiv-flood-{}", ::getpid()));
  const fs::path& scratch = scratch_dir.path;
  const std::map<std::string, std::string> quiet = {{"KIV_LOG", "warn"}};
  auto relay = got(start_relay({.args = {}, .set_env = quiet}, 20s, p.relay), "relay");
  const auto env = got(pair_through(p, fmt::format("ws://127.0.0.1:{}", relay.port), scratch, quiet), "pairing");

  if (o.wants("client")) {
    auto host = got(start_host_run(p, o.browser, scratch / "profile", env.host), "kiv-host run");
    auto client = got(start_client_connect(p, env.client, 120s), "kiv-client connect");
    std::optional<Watch> watch;
    std::string outcome;
    Flood f = run([&]() -> asio::awaitable<Flood> {
      Opened tool = co_await open_ws(client.port, "/devtools/browser/kiv", asio::ip::make_address_v4("127.0.0.1"));
      if (!tool.ws) fail("tool not let in: " + tool.refusal);
      watch.emplace(client.process.pid);
      Flood done = co_await flood(beast::get_lowest_layer(*tool.ws).socket(), ping_chunk(true), o.length(), o.cap());
      outcome = "kiv-client kept it open";
      co_return done;
    }());
    watch->print("client", "pings from a local tool", f, outcome_of(f, outcome));
    (void)kiv::stop_child(client.process, SIGINT, 30s);
    (void)kiv::stop_child(host, SIGINT, 60s);
  }

  if (o.wants("host")) {
    asio::io_context io;
    tcp::acceptor stand_in(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const fs::path host_dir = env.host.at("KIV_CONFIG_DIR");
    auto peers = got(kiv::load_registry(kiv::kPeerRegistry, host_dir), "peers");
    for (auto& peer : peers) peer.relay_url = fmt::format("ws://127.0.0.1:{}", stand_in.local_endpoint().port());
    if (auto saved = kiv::save_registry(kiv::kPeerRegistry, host_dir, peers); !saved) fail(saved.error().chain());
    auto host = got(start_host_run(p, o.browser, scratch / "profile", env.host), "kiv-host run");
    std::optional<Watch> watch;
    std::string outcome;
    auto played = asio::co_spawn(io, [&]() -> asio::awaitable<Flood> {
      auto [ec, socket] = co_await stand_in.async_accept(tuple_awaitable);
      if (ec) fail("the host did not come: " + ec.message());
      Ws ws(std::move(socket));
      auto [aec] = co_await ws.async_accept(tuple_awaitable);
      if (aec) fail("the host's upgrade: " + aec.message());
      watch.emplace(host.pid);
      Flood done = co_await flood(beast::get_lowest_layer(ws).socket(), ping_chunk(false), o.length(), o.cap());
      outcome = "kiv-host kept it open";
      co_return done;
    }(), asio::use_future);
    io.run_for(180s);
    if (played.wait_for(0s) != std::future_status::ready) fail("the host did not connect to the stand-in relay");
    Flood f = played.get();
    watch->print("host", "pings from its relay while it waits for its peer", f, outcome_of(f, outcome));
    (void)kiv::stop_child(host, SIGINT, 60s);
  }
  (void)kiv::stop_child(relay.process, SIGTERM, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{"Memory of each program under floods of pings (and of text before \"ready\"), the flooder reading "
               "nothing",
               "kiv-flood-bench"};
  Options o;
  app.add_option("--part", o.parts, "Run only this part (repeatable); all by default")
      ->check(CLI::IsMember({"relay", "host", "client"}));
  app.add_option("--seconds", o.seconds, "Length of each flood")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--cap-mib", o.cap_mib, "Most a flooding connection sends")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--bins", o.bins, "Programs of another build: a build tree or a directory of copies");
  app.add_option("--browser", o.browser, "The browser kiv-host launches")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  const Programs programs = programs_from(o.bins);
  std::printf("floods of %.1f s (at most %d MiB per connection), nothing read by the flooder; %s\n", o.seconds,
              o.cap_mib, o.bins.empty() ? "this build" : ("programs of " + o.bins).c_str());
  std::mt19937_64 rng(std::random_device{}());
  try {
    if (o.wants("relay")) {
      relay_pings_before_ready(programs, o, rng);
      relay_text_before_ready(programs, o, rng);
      relay_pings_after_ready(programs, o, rng, false);
      relay_pings_after_ready(programs, o, rng, true);
    }
    if (o.wants("host") || o.wants("client")) host_and_client(programs, o);
  } catch (const Failed& f) {
    std::fprintf(stderr, "kiv-flood-bench: %s\n", f.what.c_str());
    return 1;
  }
  return 0;
}
