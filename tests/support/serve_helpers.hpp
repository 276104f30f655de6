#pragma once
// Helpers for tests that run the real `kiv-host run` with Chromium, the real
// relay, and the client library in the test process playing paired clients.
// Pairing is skipped: identity.json and peers.json are written directly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/client_session.hpp"
#include "session/frame.hpp"
#include "pairing/identity.hpp"
#include "crypto/keycodec.hpp"
#include "pairing/peers.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kiv;
using namespace std::chrono_literals;
using kiv::test::Process;

namespace kiv::test::serve {

inline const std::string kChromium = std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh";
inline const std::string kFakeBrowser = std::string(KIV_TEST_DATA) + "/browser/fake-browser.sh";

// Tests that drive a real browser need the system Chromium behind the wrapper.
#define SKIP_WITHOUT_CHROMIUM()                                                   \
  do {                                                                            \
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium absent"; \
  } while (0)

using kiv::test::TempDir;

// Pids of processes whose command line mentions `needle` (the browser's
// profile directory names exactly the browser processes of one host).
inline std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Browser processes of the host running on `profile` (the host itself also
// names the profile on its command line and is left out).
inline std::vector<pid_t> browser_processes(const fs::path& profile, pid_t host) {
  std::vector<pid_t> found;
  for (pid_t pid : processes_mentioning("--user-data-dir=" + profile.string()))
    if (pid != host) found.push_back(pid);
  return found;
}

// True once no browser process of that profile is left. They are not our
// children, so each one's exit is awaited through a pidfd, within 60 s in all.
inline bool browser_gone(const fs::path& profile, pid_t host) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto pids = browser_processes(profile, host);
    if (pids.empty()) return true;
    for (pid_t pid : pids) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        if (errno == ESRCH) continue;  // already gone
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        return false;
      }
      pollfd exited{fd, POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(left.count()));
      ::close(fd);
    }
  }
}

// One paired client as the host's registry and the client itself know it.
struct ClientIdentity {
  std::string name;
  std::string routing_id;
  KeyPair keys = *generate_keypair();
};

// A config directory with a host identity and a registry of `clients`.
struct HostConfig {
  TempDir dir;
  HostIdentity identity;
  HostConfig(const std::string& relay_url, const std::vector<ClientIdentity>& clients) {
    identity = *load_or_create_identity(dir.path);
    std::vector<Peer> peers;
    for (const auto& c : clients) peers.push_back({c.name, relay_url, c.routing_id, encode_key(c.keys.public_key)});
    EXPECT_TRUE(save_peers(dir.path, peers).has_value());
  }
};

// `kiv-host run` with Chromium on its own profile.
inline std::unique_ptr<Process> start_host(const HostConfig& config, const fs::path& profile,
                                    const std::string& browser = kChromium) {
  return Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", browser, "--profile", profile.string()},
                                       .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "info"}}});
}

inline bool stdout_has(Process& p, const std::string& text, std::chrono::milliseconds timeout = 60s) {
  return p.wait_for_stdout([&](std::string_view out) { return out.find(text) != std::string_view::npos; }, timeout);
}
inline bool stderr_has(Process& p, const std::string& text, std::chrono::milliseconds timeout = 60s) {
  return p.wait_for_stderr([&](std::string_view err) { return err.find(text) != std::string_view::npos; }, timeout);
}
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
// Waits until the host has printed `needle` `n` times: a line about a session
// can follow the moment the client sees that session up.
inline bool stdout_count_reaches(Process& p, const std::string& needle, std::size_t n,
                                 std::chrono::milliseconds timeout = 60s) {
  return p.wait_for_stdout([&](std::string_view out) { return count_of(std::string(out), needle) >= n; }, timeout);
}

// The client library runs on its own context; calls from the test block on it
// with a deadline.
struct ClientRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::thread thread{[this] { io.run(); }};
  ~ClientRuntime() {
    work.reset();
    io.stop();
    thread.join();
  }
  // use_future needs a default-constructible result, hence the optional.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 120s) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      std::optional<T> value(co_await std::move(t));
      co_return value;
    };
    auto future = asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("client call timed out");
    return std::move(*future.get());
  }
  void run(asio::awaitable<void> task, std::chrono::seconds limit = 120s) {
    auto future = asio::co_spawn(strand, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("client call timed out");
    future.get();
  }
};

inline Result<ClientSession> connect(ClientRuntime& rt, const std::string& relay_url, const ClientIdentity& client,
                              const Key32& host_public, TunnelTimings timings = {}) {
  return rt.run(connect_client_session(relay_url, client.routing_id, client.keys.private_key, host_public,
                                       std::nullopt, timings));
}

// A client call that must succeed; a failure ends the test's client task.
inline void must(const Status& status) {
  if (!status) throw std::runtime_error(status.error().chain());
}

// JSON objects are built outside coroutines: GCC 12 rejects braced JSON
// initialisers with string literals inside a coroutine body.
inline json object_of(const std::string& key, json value) {
  json o = json::object();
  o[key] = std::move(value);
  return o;
}
inline json object_of(const std::string& key1, json value1, const std::string& key2, json value2) {
  json o = object_of(key1, std::move(value1));
  o[key2] = std::move(value2);
  return o;
}
inline std::string command_text(int id, const std::string& method, json params = json::object(),
                         const std::string& session_id = "") {
  json command = object_of("id", id, "method", method);
  command["params"] = std::move(params);
  if (!session_id.empty()) command["sessionId"] = session_id;
  return command.dump();
}

// Sends one DevTools command on `stream` and returns its answer (events and
// answers to other ids are skipped).
inline asio::awaitable<json> cdp(ClientSession& s, std::uint32_t stream, int id, const std::string& method,
                          json params = json::object(), std::string session_id = "") {
  Bytes command = Bytes::copy(command_text(id, method, std::move(params), session_id));
  auto sent = co_await s.send(stream, std::move(command));
  if (!sent) throw std::runtime_error(sent.error().chain());
  for (;;) {
    auto event = co_await s.next_event();
    if (!event) throw std::runtime_error(event.error().chain());
    if (event->closed) throw std::runtime_error("stream closed by host");
    if (event->stream_id != stream) continue;
    auto answer = json::parse(event->message.view(), nullptr, false);
    if (answer.is_object() && answer.value("id", -1) == id) co_return answer;
  }
}

// The real relay on a loopback port; it can be killed and started again on
// the same port, so the registry's relay URL stays valid.
struct Relay {
  Relay() { start(0); }
  void start(std::uint16_t port) {
    process = Process::start(KIV_RELAY_BIN, {.args = {"--listen", "127.0.0.1:" + std::to_string(port)},
                                             .set_env = {{"KIV_LOG", "warn"}}});
    std::smatch m;
    const std::regex line(R"(listening on 127\.0\.0\.1:(\d+)\n)");
    if (!process->wait_for_stdout([&](std::string_view out) {
          std::string text(out);
          return std::regex_search(text, m, line);
        }))
      throw std::runtime_error("relay did not start: " + process->stderr_text());
    std::string text = process->stdout_text();
    std::regex_search(text, m, line);
    this->port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  void kill() {
    process->signal(SIGKILL);
    process->wait(30s);
    process.reset();
  }
  void restart() { start(port); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
};

inline std::string relay_url(const Relay& relay) { return relay.url(); }

// Opens `stream` and checks that the browser answers a command on it.
inline asio::awaitable<void> expect_browser_answers(ClientSession& s, std::uint32_t stream) {
  must(co_await s.open_stream(stream));
  json answer = co_await cdp(s, stream, 1, "Browser.getVersion");
  EXPECT_TRUE(answer["result"].contains("product")) << answer.dump();
}

// Reads events until the session ends; returns how it ended.
inline Status until_session_ends(ClientRuntime& rt, ClientSession& session) {
  return rt.run([](ClientSession& s) -> asio::awaitable<Status> {
    for (;;) {
      auto event = co_await s.next_event();
      if (!event) co_return std::move(event).error();
    }
  }(session));
}

// A relay and `kiv-host run` serving one paired client "laptop".
struct ServingHost {
  Relay relay;
  ClientIdentity laptop;
  HostConfig config;
  TempDir profile;
  std::unique_ptr<Process> host;
  explicit ServingHost(const std::string& routing_id)
      : laptop{"laptop", routing_id}, config(relay.url(), {laptop}), host(start_host(config, profile.path / "p")) {}
  bool serving() { return stdout_has(*host, "serving 1 client(s)\n"); }
  Result<ClientSession> connect_laptop(ClientRuntime& rt) {
    return connect(rt, relay.url(), laptop, config.identity.public_key);
  }
};

}  // namespace kiv::test::serve
