// What one client session can make a real kiv-host hold: the client opens
// many streams and sends each a message of several MiB, one fragment per
// stream in turn, so that every message is being put together at once and
// the session's bound on held bytes is what stops it. Prints the host's
// resident memory before and at its peak, and the held bytes the host itself
// reported when it closed streams at the bound, beside that bound (a host
// that counts what its buffers contain rather than the storage they take
// reports the bound while holding far more).
//
//   kiv-held-memory-bench [--host path/to/kiv-host] [--streams 256] [--message-kib 2048]
//                         [--browser tests/chromium-wrapper.sh]
//
// --host picks the binary to measure (another build, say), this build's by default.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "options.hpp"
#include "served_host.hpp"
#include "session/client_session.hpp"
#include "session/client_streams.hpp"

namespace asio = boost::asio;
using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRoutingId = "heldheldheldheldheldheldhe";
// The host's bound on what one session holds.
constexpr std::size_t kSessionBound = 256 * 1024 * 1024;

struct Figures {
  pid_t host = -1;
  long peak_before_fin_kib = 0;    // the host's peak while every message was partial
  std::uint32_t probe = 0;         // the stream that tells when the host has caught up
  bool probe_answered = false;
  std::size_t streams_closed = 0;  // CLOSE frames the host sent back
  std::size_t messages_back = 0;   // whole messages the browser answered with
};

// Reads the host's events until the session ends, counting what came back.
asio::awaitable<void> count_events(ClientSession& session, Figures& figures) {
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) co_return;
    if (event->stream_id == figures.probe) {
      figures.probe_answered = true;
      continue;
    }
    if (event->closed)
      ++figures.streams_closed;
    else
      ++figures.messages_back;
  }
}

// Waits until the host has handled every frame sent so far: frames are
// handled in order, so the answer to a command on a stream of its own (or
// the refusal of that stream) comes after all of them.
asio::awaitable<Status> settle(ClientSession& session, Figures& figures) {
  KIV_CO_CHECK(co_await session.open_stream(figures.probe));
  const std::string command = R"({"id":1,"method":"Browser.getVersion"})";
  Bytes probe = Bytes::copy(command);
  KIV_CO_CHECK(co_await session.send(figures.probe, std::move(probe)));
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!figures.probe_answered) {
    if (std::chrono::steady_clock::now() >= until) co_return make_error("the host did not catch up");
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return Ok{};
}

// Opens the streams, then sends every stream's message a fragment at a time,
// streams taking turns, FIN on the last fragments.
asio::awaitable<Status> drive(const HostTarget& target, std::uint32_t streams, std::size_t message, Figures& figures) {
  auto connected = co_await connect_client_session(target.relay_url, target.routing_id, target.own_private,
                                                   target.host_public, std::nullopt);
  if (!connected) co_return wrap(std::move(connected).error(), "connect");
  ClientSession session = std::move(*connected);
  auto executor = co_await asio::this_coro::executor;
  auto counting = std::make_shared<bool>(false);
  asio::co_spawn(executor, count_events(session, figures), [counting](std::exception_ptr) { *counting = true; });
  for (std::uint32_t id = 1; id <= streams; ++id) KIV_CO_CHECK(co_await session.open_stream(id));
  const std::string fragment(kMaxFramePayload, 'x');
  for (std::size_t sent = 0; sent < message;) {
    const std::size_t n = std::min(kMaxFramePayload, message - sent);
    sent += n;
    const std::uint8_t flags = sent == message ? kFlagFin : 0;
    if (flags) {
      // Everything sent so far has reached the host once it answers a probe on a stream of its own.
      KIV_CO_CHECK(co_await settle(session, figures));
      figures.peak_before_fin_kib = kiv::bench::peak_resident_kib(figures.host);
    }
    for (std::uint32_t id = 1; id <= streams; ++id) {
      Bytes frame = encode_frame(static_cast<std::uint8_t>(FrameKind::data), id, flags,
                                 as_bytes(std::string_view(fragment).substr(0, n)));
      KIV_CO_CHECK(co_await session.send_frame(std::move(frame)));
    }
  }
  // Every stream either delivered its message (the browser answers each) or was closed.
  asio::steady_timer tick(executor);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (figures.streams_closed + figures.messages_back < streams && std::chrono::steady_clock::now() < until) {
    tick.expires_after(50ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  session.close();
  co_return Ok{};
}

// The largest N in the host's "session holds N bytes" warnings, and how many there were.
std::pair<std::size_t, std::size_t> held_at_refusals(std::string_view log) {
  constexpr std::string_view marker = "session holds ";
  std::size_t most = 0, count = 0;
  for (auto at = log.find(marker); at != log.npos; at = log.find(marker, at + 1)) {
    std::size_t value = 0;
    const char* begin = log.data() + at + marker.size();
    auto [end, ec] = std::from_chars(begin, log.data() + log.size(), value);
    if (ec != std::errc() || end == begin) continue;
    most = std::max(most, value);
    ++count;
  }
  return {most, count};
}

int fail(const std::string& what) {
  fmt::print(stderr, "held-memory: {}\n", what);
  return 1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const std::string host_bin = kiv::bench::option(argc, argv, "host", KIV_HOST_BIN);
  const auto streams = static_cast<std::uint32_t>(std::stoul(kiv::bench::option(argc, argv, "streams", "256")));
  const std::size_t message = std::stoul(kiv::bench::option(argc, argv, "message-kib", "2048")) * 1024;
  const std::string browser = kiv::bench::option(argc, argv, "browser", std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh");

  auto served = kiv::bench::serve_one_client(host_bin, browser, "held", kRoutingId, "warn");
  if (!served) return fail(served.error().chain());
  ChildProcess& host = (*served)->host;
  ChildOutput& host_output = (*served)->host_output;
  const long start_kib = kiv::bench::resident_kib(host.pid);

  asio::io_context io;
  const HostTarget& target = (*served)->target;
  Figures figures;
  figures.host = host.pid;
  figures.probe = streams + 1;
  auto done = asio::co_spawn(io, drive(target, streams, message, figures), asio::use_future);
  std::thread runner([&] { io.run(); });
  // The host's log is read meanwhile, so that it never waits on a full pipe.
  while (done.wait_for(0s) != std::future_status::ready)
    (void)read_output(host, host_output, std::chrono::steady_clock::now() + 100ms);
  runner.join();
  auto outcome = done.get();
  if (!outcome) return fail(outcome.error().chain());
  (void)read_output(host, host_output, std::chrono::steady_clock::now() + 500ms);

  const long peak_kib = kiv::bench::peak_resident_kib(host.pid);
  const auto [held, refusals] = held_at_refusals(host_output.err);
  fmt::print("host {}\n", host_bin);
  fmt::print("{} streams x {} KiB, fragments of {} bytes in turn; session bound {} MiB\n", streams, message / 1024,
             kMaxFramePayload, kSessionBound >> 20);
  fmt::print("  resident at start      {:8.1f} MiB\n", mib(start_kib));
  fmt::print("  resident at peak       {:8.1f} MiB (+{:.1f} MiB) while every message was partial\n",
             mib(figures.peak_before_fin_kib), mib(figures.peak_before_fin_kib - start_kib));
  fmt::print("  resident at peak       {:8.1f} MiB (+{:.1f} MiB) with the messages delivered\n", mib(peak_kib),
             mib(peak_kib - start_kib));
  fmt::print("  held at refusals       {:8.1f} MiB at most, as the host counts ({} refusals)\n",
             static_cast<double>(held) / (1 << 20), refusals);
  fmt::print("  streams closed         {:8}\n", figures.streams_closed);
  fmt::print("  messages delivered     {:8} (answered by the browser)\n", figures.messages_back);
  return 0;
}
