// Admission figures for kiv-relay (prints numbers; not a test). Two parts:
//  sweep     Pairings wait for their clients while strangers try every
//            number of the nameplates' length, as fast as they can, from one
//            address and from a hundred addresses of blocks of their own: the
//            share of the waiting pairings they find (and so spoil), how many
//            numbers the relay looked up for them, and the nameplate digits
//            while quiet and right after the sweep.
//  capacity  Strangers from a few hundred addresses take every place of the
//            relay with session connections waiting alone and requests that
//            never end, and take back each place they lose; meanwhile an
//            honest newcomer sets up a session channel and a pairing every
//            second: how many of them succeed.
// Every client address is a 127.x.y.z of its own, as distinct machines would
// be. --relay names the relay binary, so that two builds can be compared.
//
// Usage: kiv-relay-admission-bench [--quick] [--part sweep|capacity]... [--relay PATH] (see --help)

#include <signal.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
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
  std::string relay = KIV_RELAY_BIN;
  int trials = 20;
  int pairings = 8;
  int in_flight = 64;
  std::size_t max_connections = 10000;
  int attackers = 300;
  int waiters = 24;  // per attacking address: session connections waiting alone
  int slow = 16;     // and requests that never end
  double seconds = 25;
  bool quick = false;
  bool wants(const char* part) const {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  }
};

// 127.`first`+a/250.(1 + a%250).1: each a in a /24 of its own.
asio::ip::address_v4 block_source(int first, int a) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
      127, static_cast<unsigned char>(first + a / 250), static_cast<unsigned char>(1 + a % 250), 1});
}

// A TCP connection from `source` to the relay, or why not.
asio::awaitable<std::pair<std::unique_ptr<beast::tcp_stream>, std::string>> dial(std::uint16_t port,
                                                                                 asio::ip::address_v4 source) {
  auto stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  stream->socket().open(tcp::v4(), ec);
  if (!ec) stream->socket().bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return std::pair{nullptr, "bind: " + ec.message()};
  stream->expires_after(10s);
  auto [cec] = co_await stream->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple_awaitable);
  if (cec) co_return std::pair{nullptr, "connect: " + cec.message()};
  co_return std::pair{std::move(stream), std::string()};
}

// POST /v1/nameplates from `source`: the nameplate, or empty.
asio::awaitable<std::string> claim(std::uint16_t port, asio::ip::address_v4 source) {
  auto [stream, why] = co_await dial(port, source);
  if (!stream) co_return std::string();
  http::request<http::empty_body> req{http::verb::post, std::string(protocol::kNameplatesPath), 11};
  req.set(http::field::host, "relay");
  req.content_length(0);
  auto [wec, w] = co_await http::async_write(*stream, req, tuple_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, r] = co_await http::async_read(*stream, buf, res, tuple_awaitable);
  const std::string prefix = "{\"nameplate\":\"";
  if (wec || rec || res.result_int() != 200 || !res.body().starts_with(prefix)) co_return std::string();
  co_return res.body().substr(prefix.size(), res.body().size() - prefix.size() - 2);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// ---- sweep --------------------------------------------------------------------------

// One pairing join from `source`: the HTTP status of the answer (101: let in),
// 0 when there was none. Let in, it leaves at once, as a guesser would.
asio::awaitable<unsigned> try_join(std::uint16_t port, asio::ip::address_v4 source, std::uint64_t nameplate) {
  auto [stream, why] = co_await dial(port, source);
  if (!stream) co_return 0u;
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      protocol::pair_path(std::to_string(nameplate)));
  auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(req), tuple_awaitable);
  if (wec) co_return 0u;
  asio::streambuf head;
  auto [rec, n] = co_await asio::async_read_until(*stream, head, "\r\n", tuple_awaitable);
  if (rec) co_return 0u;
  std::string line(static_cast<const char*>(head.data().data()), n);
  unsigned status = 0;
  std::sscanf(line.c_str(), "HTTP/1.1 %u", &status);
  co_return status;
}

struct Sweep {
  int found = 0, missed = 0, slowed = 0, other = 0;
  std::size_t quiet_digits = 0, digits_after = 0;
};

// One trial: a fresh relay, `pairings` hosts waiting, a sweep of every number
// of their nameplates' length from `sources`, and a nameplate claimed after.
Sweep sweep_trial(const Options& o, int sources) {
  Sweep out;
  auto relay = start_relay({}, 20s, o.relay);
  if (!relay) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str());
    out.other = -1;
    return out;
  }
  asio::io_context io;
  std::vector<std::unique_ptr<Ws>> hosts;
  for (int i = 0; i < o.pairings; ++i) {
    const auto from = loopback_source(1, i);
    std::string n = run(io, claim(relay->port, from));
    out.quiet_digits = std::max(out.quiet_digits, n.size());
    Opened host = run(io, open_ws(relay->port, protocol::pair_path(n), from));
    if (host.ws) hosts.push_back(std::move(host.ws));
  }
  const std::size_t digits = out.quiet_digits;
  std::uint64_t low = 1, high = 9;
  for (std::size_t d = 1; d < digits; ++d) high = high * 10 + 9;
  if (digits > 2) low = (high + 1) / 10;
  std::uint64_t next = low;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next <= high) {
      const std::uint64_t guess = next++;
      const unsigned status =
          co_await try_join(relay->port, block_source(20, static_cast<int>(guess % static_cast<std::uint64_t>(sources))),
                            guess);
      if (status == 101) ++out.found;
      else if (status == 404 || status == 409) ++out.missed;
      else if (status == 429) ++out.slowed;
      else ++out.other;
    }
  };
  for (int i = 0; i < o.in_flight; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.restart();
  io.run();
  out.digits_after = run(io, claim(relay->port, loopback_source(2, 1))).size();
  hosts.clear();
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  return out;
}

int run_sweep(const Options& o) {
  std::printf("== sweep: %d pairings waiting; strangers try every number of their nameplates' length, %d joins in "
              "flight; %d trials each\n",
              o.pairings, o.in_flight, o.trials);
  for (int sources : {1, 100}) {
    Sweep total;
    std::map<std::size_t, int> quiet, after;
    int trials = 0;
    for (int t = 0; t < o.trials; ++t) {
      Sweep s = sweep_trial(o, sources);
      if (s.other < 0) return 1;
      total.found += s.found;
      total.missed += s.missed;
      total.slowed += s.slowed;
      total.other += s.other;
      ++quiet[s.quiet_digits];
      ++after[s.digits_after];
      ++trials;
    }
    const std::size_t digits = quiet.rbegin()->first;
    double range = digits > 2 ? 9 * std::pow(10.0, static_cast<double>(digits - 1)) : 99;
    const double waiting = static_cast<double>(o.pairings) * trials;
    auto digit_text = [](const std::map<std::size_t, int>& m) {
      std::string out;
      for (auto [d, n] : m) out += fmt::format("{}{} ({}x)", out.empty() ? "" : ", ", d, n);
      return out;
    };
    std::printf(" from %d address%s (blocks of their own):\n", sources, sources == 1 ? "" : "es");
    std::printf("   found %d of %.0f waiting pairings: %.2f%%\n", total.found, waiting, 100 * total.found / waiting);
    std::printf("   looked up per sweep: %.1f of %.0f numbers (%.2f%%); answers: %d let in, %d 404/409, %d 429, %d "
                "other\n",
                (total.found + total.missed) / static_cast<double>(trials), range,
                100 * (total.found + total.missed) / static_cast<double>(trials) / range, total.found, total.missed,
                total.slowed, total.other);
    std::printf("   nameplate digits: quiet %s; after the sweep %s\n", digit_text(quiet).c_str(),
                digit_text(after).c_str());
  }
  return 0;
}

// ---- capacity ----------------------------------------------------------------------

struct Siege {
  std::atomic<bool> stop{false};
  std::atomic<long> held{0};
  std::atomic<long> refused{0};
  std::atomic<long> lost{0};  // places taken and lost again (dropped, evicted, timed out)
};

// Reads until the connection ends; whether anything came (an answer: the
// request was refused rather than held).
asio::awaitable<bool> hold_until_closed(beast::tcp_stream& stream) {
  stream.expires_never();
  std::array<char, 512> buf;
  bool answered = false;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) co_return answered;
    answered = answered || n > 0;
  }
}

// One place held by a stranger, taken again whenever it is lost; refused, it
// tries again a tenth of a second later.
asio::awaitable<void> besiege(std::uint16_t port, asio::ip::address_v4 source, bool waiter, std::mt19937_64& rng,
                              Siege& s) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!s.stop) {
    bool held = false;
    if (waiter) {
      Opened o = co_await open_ws(port, channel_path(random_routing_id(rng), ChannelRole::host), source, 10s);
      if (o.ws) {
        held = true;
        ++s.held;
        beast::flat_buffer buf;
        for (;;) {
          auto [ec, n] = co_await o.ws->async_read(buf, tuple_awaitable);
          if (ec) break;
          buf.consume(n);
        }
      }
    } else {
      auto [stream, why] = co_await dial(port, source);
      if (stream) {
        auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(std::string_view("GET /v1/ch/")), tuple_awaitable);
        if (!wec) {
          ++s.held;
          held = !co_await hold_until_closed(*stream);
          if (!held) --s.held;
        }
      }
    }
    if (held) {
      --s.held;
      ++s.lost;
      continue;
    }
    ++s.refused;
    pause.expires_after(100ms);
    co_await pause.async_wait(tuple_awaitable);
  }
}

struct Probes {
  int channels = 0, channels_ok = 0, pairings = 0, pairings_ok = 0;
  std::string first_failure;
  bool failed(const std::string& why) {
    if (first_failure.empty()) first_failure = why;
    return false;
  }
};

// Both sides of one honest meeting, each from an address of its own: both
// are told "ready" and a message goes from the client to the host.
asio::awaitable<bool> meet(std::uint16_t port, const std::string& what, std::string host_target,
                           asio::ip::address_v4 host_from, std::string client_target, asio::ip::address_v4 client_from,
                           Probes& p) {
  Opened host = co_await open_ws(port, std::move(host_target), host_from);
  if (!host.ws) co_return p.failed(what + " host: " + host.refusal);
  Opened client = co_await open_ws(port, std::move(client_target), client_from);
  if (!client.ws) co_return p.failed(what + " client: " + client.refusal);
  if (co_await wait_for_ready(*host.ws, 10s) || co_await wait_for_ready(*client.ws, 10s))
    co_return p.failed(what + ": no ready notice");
  auto [wec, w] = co_await client.ws->async_write(asio::buffer(std::string_view("honest")), tuple_awaitable);
  if (wec || co_await wait_for_ready(*host.ws, 10s)) co_return p.failed(what + ": message lost");
  co_return true;
}

asio::awaitable<bool> probe_channel(std::uint16_t port, int i, Probes& p) {
  std::mt19937_64 rng(1000 + static_cast<unsigned>(i));
  const std::string id = random_routing_id(rng);
  co_return co_await meet(port, "channel", channel_path(id, ChannelRole::host), loopback_source(8, i),
                          channel_path(id, ChannelRole::client), loopback_source(9, i), p);
}

// A pairing from the nameplate claim on.
asio::awaitable<bool> probe_pairing(std::uint16_t port, int i, Probes& p) {
  const std::string n = co_await claim(port, loopback_source(10, i));
  if (n.empty()) co_return p.failed("nameplate claim refused");
  co_return co_await meet(port, "pairing", protocol::pair_path(n), loopback_source(10, i), protocol::pair_path(n),
                          loopback_source(11, i), p);
}

int run_capacity(const Options& o) {
  raise_descriptor_limit();
  const long places = static_cast<long>(o.attackers) * (o.waiters + o.slow);
  std::printf("== capacity: --max-connections %zu; %d stranger addresses (a /24 each) take %d session connections "
              "waiting alone and %d never-ending requests each (%ld places wanted); an honest newcomer tries a channel "
              "and a pairing every second for %.0f s\n",
              o.max_connections, o.attackers, o.waiters, o.slow, places, o.seconds);
  auto relay = start_relay({.args = {"--max-connections", std::to_string(o.max_connections)}}, 20s, o.relay);
  if (!relay) return std::fprintf(stderr, "relay did not start: %s\n", relay.error().chain().c_str()), 1;

  Siege siege;
  std::thread strangers([&] {
    asio::io_context io(1);
    std::mt19937_64 rng(35);
    for (int a = 0; a < o.attackers; ++a)
      for (int k = 0; k < o.waiters + o.slow; ++k)
        asio::co_spawn(io, besiege(relay->port, block_source(20, a), k < o.waiters, rng, siege), asio::detached);
    while (!siege.stop) io.run_for(100ms);
  });
  const auto filling = Clock::now();
  const long full = static_cast<long>(o.max_connections) * 98 / 100;
  while (siege.held < full && Clock::now() - filling < 60s) std::this_thread::sleep_for(50ms);
  std::printf("   strangers hold %ld places after %.1f s\n", siege.held.load(),
              std::chrono::duration<double>(Clock::now() - filling).count());

  Probes p;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
    for (int i = 0; Clock::now() < end; ++i) {
      tick.expires_after(1s);
      ++p.channels;
      if (co_await probe_channel(relay->port, i, p)) ++p.channels_ok;
      ++p.pairings;
      if (co_await probe_pairing(relay->port, i, p)) ++p.pairings_ok;
      co_await tick.async_wait(tuple_awaitable);
    }
  }, asio::detached);
  io.run();
  const long held_after = siege.held.load();
  std::string metrics = fetch_metrics(relay->port, loopback_source(12, 1));
  siege.stop = true;
  strangers.join();

  std::printf("   honest newcomer: %d of %d channels (%.0f%%), %d of %d pairings (%.0f%%)%s%s\n", p.channels_ok,
              p.channels, 100.0 * p.channels_ok / std::max(p.channels, 1), p.pairings_ok, p.pairings,
              100.0 * p.pairings_ok / std::max(p.pairings, 1), p.first_failure.empty() ? "" : "; first failure: ",
              p.first_failure.c_str());
  std::printf("   strangers: %ld places held at the end, %ld lost and taken again, %ld refusals\n", held_after,
              siege.lost.load(), siege.refused.load());
  if (metrics.empty()) {
    std::printf("   relay /metrics: no answer (full)\n");
  } else {
    std::printf("   relay /metrics: evictions");
    for (const char* reason : {"request", "waiting_channel", "waiting_pairing"})
      std::printf(" %s %.0f", reason, metric(metrics, fmt::format("kiv_relay_evictions_total{{reason=\"{}\"}}", reason)));
    std::printf("; refusals");
    for (const char* reason : {"capacity", "address_connections", "address_waiting", "timeout"})
      std::printf(" %s %.0f", reason, metric(metrics, fmt::format("kiv_relay_refusals_total{{reason=\"{}\"}}", reason)));
    std::printf("\n");
  }
  (void)kiv::stop_child(relay->process, SIGTERM, 10s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Admission figures for kiv-relay: nameplate sweeps, a relay held full by strangers",
               "kiv-relay-admission-bench"};
  Options o;
  app.add_flag("--quick", o.quick, "A short smoke run: few trials, a small relay");
  app.add_option("--part", o.parts, "Run only this part (repeatable); all by default")
      ->check(CLI::IsMember({"sweep", "capacity"}));
  app.add_option("--relay", o.relay, "The relay binary")->capture_default_str();
  auto positive = [&app](const char* name, auto& value, const char* help) {
    app.add_option(name, value, help)->capture_default_str()->check(CLI::PositiveNumber);
  };
  positive("--trials", o.trials, "Sweeps per number of stranger addresses");
  positive("--pairings", o.pairings, "Pairings waiting during a sweep");
  positive("--in-flight", o.in_flight, "Joins a sweep has in flight at once");
  positive("--max-connections", o.max_connections, "The relay's connection cap in the capacity part");
  positive("--attackers", o.attackers, "Stranger addresses holding the relay full");
  positive("--waiters", o.waiters, "Session connections waiting alone per stranger address");
  positive("--slow", o.slow, "Never-ending requests per stranger address");
  positive("--seconds", o.seconds, "How long the honest newcomer keeps trying");
  CLI11_PARSE(app, argc, argv);
  if (o.quick) {
    o.trials = std::min(o.trials, 2);
    o.max_connections = std::min<std::size_t>(o.max_connections, 400);
    o.attackers = std::min(o.attackers, 30);
    o.seconds = std::min(o.seconds, 3.0);
  }
  int failed = 0;
  if (o.wants("sweep")) failed += run_sweep(o);
  if (o.wants("capacity")) failed += run_capacity(o);
  return failed ? 1 : 0;
}
