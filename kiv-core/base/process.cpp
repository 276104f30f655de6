// What child processes do the same way on every OS: exit status text, and
// waits and stops built on the per-OS operations (process_linux.cpp,
// process_windows.cpp).
#include "base/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

namespace kiv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) {
    auto bits = static_cast<std::uint32_t>(*status.code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", *status.code);
  }
  const char* abbrev = signal_abbreviation(status.signal);
  if (abbrev) return fmt::format("signal: {} (SIG{})", status.signal, abbrev);
  return fmt::format("signal: {}", status.signal);
}

asio::awaitable<Result<std::optional<ExitStatus>>> wait_for_exit_within(ChildProcess& child,
                                                                        std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (wait_for_exit(child) || timer.async_wait(kTuple));
  if (first.index() == 1) co_return std::optional<ExitStatus>{};
  auto exited = std::get<0>(std::move(first));
  if (!exited) co_return std::move(exited).error();
  co_return std::optional<ExitStatus>{*exited};
}

Result<ExitStatus> stop_child(ChildProcess& child, int sig, std::chrono::milliseconds grace) {
  KIV_TRY(auto exited, try_wait(child));
  if (!exited) {
    KIV_CHECK(signal_child(child, sig));
    KIV_TRY(exited, block_until_exit(child, grace));
  }
  if (!exited) {
    KIV_CHECK(kill_child(child));
    // A kill cannot be refused; the bound only guards against a child stuck in the kernel.
    KIV_TRY(exited, block_until_exit(child, std::chrono::minutes(1)));
    if (!exited) return make_error("still running after SIGKILL");
  }
  return *exited;
}

asio::awaitable<Result<ExitStatus>> stop_child_async(ChildProcess& child, int sig, std::chrono::milliseconds grace) {
  KIV_CO_TRY(auto exited, try_wait(child));
  if (!exited) {
    KIV_CO_CHECK(signal_child(child, sig));
    KIV_CO_TRY(exited, co_await wait_for_exit_within(child, grace));
  }
  if (!exited) {
    KIV_CO_CHECK(kill_child(child));
    // As in stop_child: the bound only guards against a child stuck in the kernel.
    KIV_CO_TRY(exited, co_await wait_for_exit_within(child, std::chrono::minutes(1)));
    if (!exited) co_return make_error("still running after SIGKILL");
  }
  co_return *exited;
}

Status wait_for_stdout(ChildProcess& child, ChildOutput& output, const std::function<bool(std::string_view)>& done,
                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(output.out)) {
    if (!child.out_open()) {
      // The child is most likely on its way out: what it says on standard
      // error is the reason, so that is read to its end too.
      while (child.err_open() && Clock::now() < deadline) KIV_CHECK(read_output(child, output, deadline));
      return make_error("standard output ended");
    }
    if (Clock::now() >= deadline) return make_error("timed out");
    KIV_CHECK(read_output(child, output, deadline));
  }
  return {};
}

}  // namespace kiv
