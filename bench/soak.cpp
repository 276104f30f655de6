// Bounded soak run against the real kiv-relay and kiv-host (with Chromium):
// clients connect, open and close streams, move messages and get dropped by
// the relay, for a fixed number of rounds per phase. After every phase it
// prints the host's and the relay's resident memory and open descriptors, so
// that growth after the warm-up phase (leaked streams, sessions, sockets or
// buffers) shows up as a trend.
//
//   soak [--phases 5] [--cycles 200] [--browser tests/chromium-wrapper.sh]

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "options.hpp"
#include "served_host.hpp"
#include "session/client_streams.hpp"
#include "session_task.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRoutingId = "soaksoaksoaksoaksoaksoakso";
constexpr std::uint32_t kStreamsPerCycle = 3;
constexpr std::size_t kPadding = 256 * 1024;  // one multi-frame message per stream
// What a DevTools client asks the local endpoint for: the browser-wide WebSocket.
constexpr const char* kBrowserPath = "/devtools/browser/kiv";

struct Usage {
  double rss_mib = 0;
  int fds = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  if (long kib = kiv::bench::resident_kib(pid); kib > 0) u.rss_mib = static_cast<double>(kib) / 1024.0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++u.fds;
  return u;
}

// Built outside coroutines: GCC 12 rejects braced JSON initialisers with
// string literals inside a coroutine body.
std::string command_text(int id, std::size_t padding) {
  nlohmann::json command = nlohmann::json::object();
  command["id"] = id;
  command["method"] = "Target.getTargets";
  command["params"] = nlohmann::json::object();
  if (padding) command["params"]["soakPadding"] = std::string(padding, 'p');
  return command.dump();
}

// Waits for the answer with `id` on `stream`.
asio::awaitable<Status> answer(RemoteStream& stream, int id) {
  for (;;) {
    auto message = co_await stream.receive();
    if (!message) co_return make_error("stream closed by the host");
    auto parsed = nlohmann::json::parse(message->view(), nullptr, false);
    if (parsed.is_object() && parsed.value("id", -1) == id) co_return Ok{};
  }
}

// One round on a live session: streams opened, used and closed.
asio::awaitable<Status> stream_round(const RemoteLink& link) {
  for (std::uint32_t i = 0; i < kStreamsPerCycle; ++i) {
    std::string path = kBrowserPath;
    KIV_CO_TRY(RemoteStream stream, co_await link.open_stream(std::move(path)));
    Bytes small = Bytes::copy(command_text(1, 0));
    KIV_CO_CHECK(co_await stream.send(std::move(small)));
    KIV_CO_CHECK(co_await answer(stream, 1));
    Bytes large = Bytes::copy(command_text(2, kPadding));
    KIV_CO_CHECK(co_await stream.send(std::move(large)));
    KIV_CO_CHECK(co_await answer(stream, 2));
    co_await stream.close();
  }
  co_return Ok{};
}

// One phase: a session, `rounds` stream rounds on it, then the relay drops
// the session because a newer client takes the channel over (and the newer
// one leaves at once). One session per phase keeps the host's reconnect
// back-off, which grows after short sessions, out of the figures.
asio::awaitable<Status> phase_run(const HostTarget& t, int rounds, double* rounds_seconds) {
  auto session = co_await kiv::bench::start_session(t);
  if (!session) co_return wrap(std::move(session).error(), "connect");
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) KIV_CO_CHECK(co_await stream_round(*session->link));
  *rounds_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto newer = co_await kiv::bench::start_session(t);
  if (!newer) co_return wrap(std::move(newer).error(), "connect the newer client");
  (void)co_await session->ended.recv();  // dropped by the relay
  newer->stop.reset();
  auto left = co_await newer->ended.recv();
  if (left && !*left) co_return wrap(left->error(), "the newer client's session");
  co_return Ok{};
}

int fail(const std::string& what) {
  fmt::print(stderr, "soak: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int phases = std::stoi(kiv::bench::option(argc, argv, "phases", "5"));
  const int cycles = std::stoi(kiv::bench::option(argc, argv, "cycles", "200"));
  const std::string browser = kiv::bench::option(argc, argv, "browser", std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh");

  auto served = kiv::bench::serve_one_client(KIV_HOST_BIN, browser, "soak", kRoutingId, "warn");
  if (!served) return fail(served.error().chain());
  ChildProcess& host = (*served)->host;
  ChildOutput& host_output = (*served)->host_output;
  const pid_t relay_pid = (*served)->relay.process.pid;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const HostTarget& target = (*served)->target;

  auto print_usage = [&](const std::string& label) {
    const Usage h = usage_of(host.pid), r = usage_of(relay_pid);
    fmt::print("{:<18} host {:7.1f} MiB {:4} fds   relay {:7.1f} MiB {:4} fds\n", label, h.rss_mib, h.fds, r.rss_mib,
               r.fds);
    std::fflush(stdout);
  };
  fmt::print(
      "soak: {} phases, each one session with {} rounds of {} streams ({} KiB message per stream) that the relay\n"
      "then drops; phase 1 is the warm-up\n",
      phases, cycles, kStreamsPerCycle, kPadding / 1024);
  print_usage("start");
  int status = 0;
  for (int phase = 1; phase <= phases && status == 0; ++phase) {
    double rounds_seconds = 0;
    auto future = asio::co_spawn(io, phase_run(target, cycles, &rounds_seconds), asio::use_future);
    if (future.wait_for(600s) != std::future_status::ready) {
      status = fail(fmt::format("phase {} did not finish", phase));
      break;
    }
    auto outcome = future.get();
    if (!outcome) {
      status = fail(fmt::format("phase {}: {}", phase, outcome.error().chain()));
      break;
    }
    // Both sessions of the phase are over on the host before measuring.
    const std::string gone = "client soak disconnected\n";
    auto count = [&](std::string_view out) {
      int n = 0;
      for (auto at = out.find(gone); at != out.npos; at = out.find(gone, at + 1)) ++n;
      return n;
    };
    if (!wait_for_stdout(host, host_output, [&](std::string_view out) { return count(out) >= 2 * phase; }, 120s)) {
      status = fail(fmt::format("host did not see phase {} end", phase));
      break;
    }
    print_usage(fmt::format("after phase {}", phase));
    fmt::print("{:<18} {:.1f} stream rounds/s (reconnect waits excluded)\n", "", cycles / rounds_seconds);
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}
