// kiv-relay entry: command line, TLS setup, listening socket, worker threads,
// and a graceful stop on SIGINT/SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "base/command_line.hpp"
#include "base/end_of_pass.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "net/listen.hpp"
#include "ready_line.hpp"
#include "rehash.hpp"
#include "relay.hpp"

namespace asio = boost::asio;
using namespace kiv;

namespace {

// Each connection needs a descriptor; the default soft limit (often 1024) is far
// below the connection cap.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::keep_freed_memory();
  log::init();
  std::signal(SIGPIPE, SIG_IGN);

  cli::Parser parser("kiv-relay", "kiv relay: issues nameplates and forwards messages between paired connections",
                     relay::kVersion, false);
  CLI::App& app = parser.app;
  std::string listen = "127.0.0.1:8080";
  std::string cert, key;
  std::size_t max_connections = 10000;
  auto idle_seconds = static_cast<unsigned>(relay_protocol::kIdleTimeout.count());
  // One loop by default: forwarding is hand-over work, and on one thread no
  // message waits for another thread to wake up. Busy relays raise it.
  unsigned threads = 1;
  std::uint64_t nameplate_lifetime_ms = 0;
  std::uint64_t request_timeout_ms = 0;
  relay::Config defaults;
  relay::AddressLimits limits = defaults.limits;
  auto request_seconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(defaults.request_timeout).count());
  std::size_t bytes_before_ready = defaults.max_bytes_before_ready;
  std::vector<std::string> trusted_proxies;
  std::string rehash_after;
  std::uint64_t rehash_after_ms = 0;
  app.add_option("--listen", listen,
                 "Address and port to listen on; port 0 picks a free port; 0.0.0.0 or [::] for every interface")
      ->option_text("ADDR:PORT")
      ->capture_default_str();
  auto* cert_opt = app.add_option("--tls-cert", cert, "PEM certificate chain: serve https and wss")->option_text("FILE");
  auto* key_opt = app.add_option("--tls-key", key, "PEM private key of the certificate")->option_text("FILE");
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  // A count or duration that must be positive, shown with its default.
  auto positive = [&app](const char* name, auto& value, const char* help) {
    return app.add_option(name, value, help)->capture_default_str()->check(cli::at_least_one());
  };
  positive("--max-connections", max_connections, "Connections served at once; more are refused with 503");
  positive("--idle-timeout", idle_seconds, "Seconds without traffic after which a WebSocket is closed");
  positive("--request-timeout", request_seconds,
           "Seconds a new connection has for its request (TLS handshake and PROXY header included)");
  positive("--max-connections-per-address", limits.connections,
           "Connections from one client address at once; more are refused with 429");
  positive("--max-waiting-per-address", limits.waiting,
           "Connections from one client address waiting alone for their partner; more are refused");
  positive("--connections-per-minute", limits.connections_per_minute,
           "New connections from one client address per minute (in bursts of as many)");
  positive("--nameplates-per-minute", limits.nameplates_per_minute,
           "Nameplate requests from one client address per minute (in bursts of as many)");
  positive("--joins-per-minute", limits.joins_per_minute,
           "Pairing connections from one client address per minute (in bursts of as many)");
  positive("--max-bytes-before-ready", bytes_before_ready,
           "Bytes a connection may send before its partner is there; more closes it (4008)");
  app.add_option("--trusted-proxy", trusted_proxies,
                 "Address of a load balancer whose connections start with a PROXY protocol v2 header naming the "
                 "client (repeatable)")
      ->option_text("ADDR");
  app.add_option("--rehash-after", rehash_after,
                 "Close a session connection that has waited alone this long (1m to 24h, such as 5m; off), so that it "
                 "reconnects and the balancer routes it again; default 5m with --trusted-proxy, else off")
      ->option_text("DURATION")
      ->check([](const std::string& text) {
        auto parsed = relay::parse_rehash_after(text);
        return parsed ? std::string() : parsed.error().chain();
      });
  app.add_option("--threads", threads, "Threads running the event loop (more only pay off under heavy load)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  // For tests only: shortens the 10-minute nameplate lifetime. Not shown in --help.
  app.add_option("--test-nameplate-lifetime-ms", nameplate_lifetime_ms)->group("");
  // For tests only: a request timeout shorter than a second.
  app.add_option("--test-request-timeout-ms", request_timeout_ms)->group("");
  // For tests only: a re-hash time shorter than a second.
  app.add_option("--test-rehash-after-ms", rehash_after_ms)->group("");
  cli::add_help_command(parser);
  // Paths (--tls-cert, --tls-key) are passed on as they are.
  if (auto status = cli::parse(parser, argc, argv, {&listen})) return *status;

  relay::Config config;
  auto endpoint = net::parse_listen(listen, {.bare_ipv6 = true});
  if (!endpoint) return cli::usage_error("--listen: " + endpoint.error().chain());
  config.listen = *endpoint;
  config.max_connections = max_connections;
  config.idle_timeout = std::chrono::seconds(idle_seconds);
  if (nameplate_lifetime_ms > 0) config.nameplate_lifetime = std::chrono::milliseconds(nameplate_lifetime_ms);
  config.request_timeout = request_timeout_ms > 0 ? std::chrono::milliseconds(request_timeout_ms)
                                                  : std::chrono::milliseconds(std::chrono::seconds(request_seconds));
  config.limits = limits;
  config.max_bytes_before_ready = bytes_before_ready;
  for (const auto& text : trusted_proxies) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) return cli::usage_error("--trusted-proxy: not an IP address: " + utf8::printable(text));
    config.trusted_proxies.push_back(relay::unmapped(address));
  }
  if (rehash_after_ms > 0) {
    config.rehash_after = std::chrono::milliseconds(rehash_after_ms);
  } else if (!rehash_after.empty()) {
    config.rehash_after = relay::parse_rehash_after(rehash_after).value();  // checked while parsing
  } else if (!config.trusted_proxies.empty()) {
    config.rehash_after = relay::kDefaultRehashAfter;
  }
  if (!cert.empty()) {
    auto tls = relay::load_tls(cert, key);
    if (!tls) {
      std::cerr << "error: " << tls.error().chain() << "\n";
      return 1;
    }
    config.tls = *tls;
  }
  raise_descriptor_limit();

  config.single_thread = threads == 1;
  // One thread is the only one ever to touch the loop (signals arrive through
  // the loop itself), so the loop's own locks can go: they cost a lock and an
  // unlock around every handler it runs.
  asio::io_context io(threads == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE : static_cast<int>(threads));
  auto server = relay::start_server(io, config);
  if (!server) {
    std::cerr << "error: " << server.error().chain() << "\n";
    return 1;
  }
  // Installed before the listening line, so a stop request right after it is
  // handled gracefully.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log::info("kiv_relay", "stopping");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await relay::shutdown(*server, std::chrono::seconds(3));
          io.stop();
        },
        asio::detached);
  });

  const auto bound = relay::local_endpoint(**server);
  std::string authority = net::authority_of(bound);
  // Scripts and tests read the port from the first line; the second is for
  // the person who starts the relay.
  std::printf("listening on %s\n%s", authority.c_str(), relay::ready_line(bound, config.tls != nullptr).c_str());
  std::fflush(stdout);
  log::info("kiv_relay", "listening on {} ({}, {} threads)", authority, config.tls ? "tls" : "plain", threads);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  // One thread works in passes: what a pass forwards leaves in one send per
  // connection.
  if (threads == 1)
    end_of_pass::run_in_passes(io);
  else
    io.run();
  for (auto& t : workers) t.join();
  relay::release_connections(**server);
  log::info("kiv_relay", "stopped");
  return 0;
}
