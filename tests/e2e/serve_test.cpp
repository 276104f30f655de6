// The real kiv-host serving paired clients: `kiv-host run` with Chromium, the
// relay, and the client library in this process playing the paired clients.
// Pairing is skipped: the tests write identity.json and peers.json directly.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/client_session.hpp"
#include "kiv/frame.hpp"
#include "kiv/identity.hpp"
#include "kiv/keycodec.hpp"
#include "kiv/peers.hpp"
#include "process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kiv;
using namespace std::chrono_literals;
using kiv::test::Process;

namespace {

const std::string kChromium = std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh";
const std::string kFakeBrowser = std::string(KIV_TEST_DATA) + "/browser/fake-browser.sh";

// Tests that drive a real browser need the system Chromium behind the wrapper.
#define SKIP_WITHOUT_CHROMIUM()                                                   \
  do {                                                                            \
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium absent"; \
  } while (0)

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-e2e-serve-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Pids of processes whose command line mentions `needle` (the browser's
// profile directory names exactly the browser processes of one host).
std::vector<pid_t> processes_mentioning(const std::string& needle) {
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
std::vector<pid_t> browser_processes(const fs::path& profile, pid_t host) {
  std::vector<pid_t> found;
  for (pid_t pid : processes_mentioning("--user-data-dir=" + profile.string()))
    if (pid != host) found.push_back(pid);
  return found;
}

// True once no browser process of that profile is left (bounded wait: the
// helpers of a killed process group may take a moment to disappear).
bool browser_gone(const fs::path& profile, pid_t host) {
  for (int i = 0; i < 1200; ++i) {
    if (browser_processes(profile, host).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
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
std::unique_ptr<Process> start_host(const HostConfig& config, const fs::path& profile,
                                    const std::string& browser = kChromium) {
  return Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", browser, "--profile", profile.string()},
                                       .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "info"}}});
}

bool stdout_has(Process& p, const std::string& text, std::chrono::milliseconds timeout = 60s) {
  return p.wait_for_stdout([&](std::string_view out) { return out.find(text) != std::string_view::npos; }, timeout);
}
bool stderr_has(Process& p, const std::string& text, std::chrono::milliseconds timeout = 60s) {
  return p.wait_for_stderr([&](std::string_view err) { return err.find(text) != std::string_view::npos; }, timeout);
}
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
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

Result<ClientSession> connect(ClientRuntime& rt, const std::string& relay_url, const ClientIdentity& client,
                              const Key32& host_public, TunnelTimings timings = {}) {
  return rt.run(connect_client_session(relay_url, client.routing_id, client.keys.private_key, host_public,
                                       std::nullopt, timings));
}

// A client call that must succeed; a failure ends the test's client task.
void must(const Status& status) {
  if (!status) throw std::runtime_error(status.error().chain());
}

// JSON objects are built outside coroutines: GCC 12 rejects braced JSON
// initialisers with string literals inside a coroutine body.
json object_of(const std::string& key, json value) {
  json o = json::object();
  o[key] = std::move(value);
  return o;
}
json object_of(const std::string& key1, json value1, const std::string& key2, json value2) {
  json o = object_of(key1, std::move(value1));
  o[key2] = std::move(value2);
  return o;
}
std::string command_text(int id, const std::string& method, json params = json::object(),
                         const std::string& session_id = "") {
  json command = object_of("id", id, "method", method);
  command["params"] = std::move(params);
  if (!session_id.empty()) command["sessionId"] = session_id;
  return command.dump();
}

// Sends one DevTools command on `stream` and returns its answer (events and
// answers to other ids are skipped).
asio::awaitable<json> cdp(ClientSession& s, std::uint32_t stream, int id, const std::string& method,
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

std::string relay_url(const Relay& relay) { return relay.url(); }

}  // namespace

// One client through the whole path: version first, several streams at once,
// large messages both ways, and a protocol error that ends only that session.
TEST(ServeTest, ServesPairedClientThroughRelay) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "aaaaaaaaaaaaaaaaaaaaaaaaaa"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profile;
  auto host = start_host(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  std::smatch m;
  std::string out = host->stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(browser ready \(DevTools on 127\.0\.0\.1:(\d+)\); serving 1 client\(s\)\n)")))
      << out;

  ClientRuntime rt;
  auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  ASSERT_TRUE(stdout_has(*host, "client laptop connected\n"));
  auto version = json::parse(session->version(), nullptr, false);
  ASSERT_TRUE(version.is_object()) << session->version();
  EXPECT_TRUE(version.contains("Browser"));
  EXPECT_TRUE(version.contains("Protocol-Version"));

  rt.run([&]() -> asio::awaitable<void> {
    ClientSession& s = *session;
    must(co_await s.open_stream(1));
    json answer = co_await cdp(s, 1, 1, "Browser.getVersion");
    EXPECT_EQ(answer["result"]["product"], version["Browser"]);

    // Two more streams with commands in flight at the same time.
    must(co_await s.open_stream(2));
    must(co_await s.open_stream(3));
    Bytes on_two = Bytes::copy(command_text(20, "Browser.getVersion"));
    Bytes on_three = Bytes::copy(command_text(30, "Target.getTargets"));
    must(co_await s.send(2, std::move(on_two)));
    must(co_await s.send(3, std::move(on_three)));
    bool got2 = false, got3 = false;
    while (!got2 || !got3) {
      auto event = co_await s.next_event();
      EXPECT_TRUE(event.has_value());
      if (!event) co_return;
      auto a = json::parse(event->message.view(), nullptr, false);
      if (event->stream_id == 2 && a.value("id", 0) == 20) got2 = a["result"].contains("product");
      if (event->stream_id == 3 && a.value("id", 0) == 30) got3 = a["result"].contains("targetInfos");
    }

    // A page to evaluate in, reached through the flat session protocol.
    json target = co_await cdp(s, 1, 2, "Target.createTarget", object_of("url", "about:blank"));
    std::string target_id = target["result"]["targetId"];
    json attached = co_await cdp(s, 1, 3, "Target.attachToTarget", object_of("targetId", target_id, "flatten", true));
    std::string page = attached["result"]["sessionId"];

    // 20 MiB from the browser arrive whole.
    json big = co_await cdp(s, 1, 4, "Runtime.evaluate",
                            object_of("expression", "'x'.repeat(20 * 1024 * 1024)", "returnByValue", true), page);
    std::string value = big["result"]["result"]["value"];
    EXPECT_EQ(value.size(), 20u * 1024 * 1024);
    EXPECT_EQ(value.find_first_not_of('x'), std::string::npos);

    // A 5 MiB client message reaches the browser whole.
    std::string literal(5 * 1024 * 1024, 'a');
    json length = co_await cdp(s, 1, 5, "Runtime.evaluate",
                               object_of("expression", "'" + literal + "'.length", "returnByValue", true), page);
    EXPECT_EQ(length["result"]["result"]["value"], 5 * 1024 * 1024);

    // A frame of an unknown kind ends this session (and only it).
    const std::vector<std::uint8_t> bogus{7, 0, 0, 0, 1, 0};
    must(co_await s.send_frame(Bytes::copy(std::span<const std::uint8_t>(bogus.data(), bogus.size()))));
    auto end = co_await s.next_event();
    while (end && !end->closed) end = co_await s.next_event();
    EXPECT_FALSE(end.has_value());
  }());
  EXPECT_TRUE(stdout_has(*host, "client laptop disconnected\n"));
  EXPECT_TRUE(stderr_has(*host, "relay session ended: unknown frame kind 7"));
  EXPECT_TRUE(stderr_has(*host, "reconnecting in"));

  // The host is back on the relay and serves a new session.
  auto again = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  rt.run([&]() -> asio::awaitable<void> {
    must(co_await again->open_stream(9));
    json answer = co_await cdp(*again, 9, 1, "Browser.getVersion");
    EXPECT_TRUE(answer["result"].contains("product"));
  }());
  EXPECT_EQ(count_of(host->stdout_text(), "client laptop connected\n"), 2u);
}

TEST(ServeTest, ReconnectsAfterRelayRestart) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "bbbbbbbbbbbbbbbbbbbbbbbbbb"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profile;
  auto host = start_host(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  ClientRuntime rt;
  {
    auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
    ASSERT_TRUE(session.has_value()) << session.error().chain();
    ASSERT_TRUE(stdout_has(*host, "client laptop connected\n"));
    relay.kill();
    ASSERT_TRUE(stdout_has(*host, "client laptop disconnected\n"));
    relay.restart();
  }
  auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run([&]() -> asio::awaitable<void> {
    must(co_await session->open_stream(1));
    json answer = co_await cdp(*session, 1, 1, "Browser.getVersion");
    EXPECT_TRUE(answer["result"].contains("product"));
  }());
  EXPECT_EQ(count_of(host->stdout_text(), "client laptop connected\n"), 2u);
}

TEST(ServeTest, SecondHostTakesThePairingOver) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "cccccccccccccccccccccccccc"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profiles;
  auto first = start_host(config, profiles.path / "first");
  ASSERT_TRUE(stdout_has(*first, "serving 1 client(s)\n")) << first->stderr_text();
  ASSERT_TRUE(stderr_has(*first, "connected to relay, waiting for client"));
  auto second = start_host(config, profiles.path / "second");
  ASSERT_TRUE(stdout_has(*second, "serving 1 client(s)\n")) << second->stderr_text();
  EXPECT_TRUE(stdout_has(*first, "client laptop taken over by another kiv-host\n")) << first->stdout_text();
  EXPECT_TRUE(stderr_has(*first, "another kiv-host took over this client (newest wins); no longer serving it"));
  // The newer host serves the client.
  ClientRuntime rt;
  auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  EXPECT_TRUE(stdout_has(*second, "client laptop connected\n"));
  EXPECT_EQ(first->stdout_text().find("client laptop connected"), std::string::npos);
}

TEST(ServeTest, WrongClientKeyIsRejectedWhileOthersAreServed) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity good{"good", "dddddddddddddddddddddddddd"};
  ClientIdentity impostor{"impostor", "eeeeeeeeeeeeeeeeeeeeeeeeee"};
  HostConfig config(relay_url(relay), {good, impostor});
  TempDir profile;
  auto host = start_host(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 2 client(s)\n")) << host->stderr_text();

  ClientRuntime rt;
  ClientIdentity wrong_key{"impostor", impostor.routing_id};  // fresh keys, not the registered ones
  // The host sends nothing back to a rejected client, which gives up after its handshake limit.
  auto rejected = connect(rt, relay_url(relay), wrong_key, config.identity.public_key, TunnelTimings{20s, 60s, 5s});
  EXPECT_FALSE(rejected.has_value());
  EXPECT_TRUE(stderr_has(*host, "session rejected: peer key mismatch"));
  EXPECT_NE(host->stderr_text().find("WARN"), std::string::npos);

  auto session = connect(rt, relay_url(relay), good, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run([&]() -> asio::awaitable<void> {
    must(co_await session->open_stream(1));
    json answer = co_await cdp(*session, 1, 1, "Browser.getVersion");
    EXPECT_TRUE(answer["result"].contains("product"));
  }());
  EXPECT_TRUE(stdout_has(*host, "client good connected\n"));
  EXPECT_EQ(host->stdout_text().find("client impostor connected"), std::string::npos);
}

TEST(RunTest, EmptyRegistryFailsBeforeAnyBrowserStarts) {
  HostConfig config("http://127.0.0.1:9", {});
  TempDir profile;
  auto r = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kFakeBrowser, "--profile", profile.path.string()},
                     .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "error"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no paired clients; run `kiv-host pair` first\n");
  EXPECT_FALSE(fs::exists(profile.path / "argv"));  // the stand-in browser never ran
}

TEST(RunTest, InterruptStopsBrowserAndExitsCleanly) {
  SKIP_WITHOUT_CHROMIUM();
  for (int sig : {SIGINT, SIGTERM}) {
    ClientIdentity laptop{"laptop", "ffffffffffffffffffffffffff"};
    HostConfig config("http://127.0.0.1:9", {laptop});
    TempDir profile;
    const auto dir = profile.path / "p";
    auto host = start_host(config, dir);
    ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
    EXPECT_FALSE(browser_processes(dir, host->pid()).empty());
    ASSERT_TRUE(host->signal(sig));
    auto status = host->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << host->stderr_text();
    EXPECT_TRUE(host->stdout_text().ends_with("stopped\n")) << host->stdout_text();
    EXPECT_TRUE(browser_gone(dir, host->pid())) << "browser left behind";
  }
}

TEST(RunTest, BrowserExitEndsRunWithStatusFour) {
  SKIP_WITHOUT_CHROMIUM();
  ClientIdentity laptop{"laptop", "gggggggggggggggggggggggggg"};
  HostConfig config("http://127.0.0.1:9", {laptop});
  TempDir profile;
  const auto dir = profile.path / "p";
  auto host = start_host(config, dir);
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  pid_t browser = -1;
  for (pid_t pid : browser_processes(dir, host->pid()))
    if (parent_of(pid) == host->pid()) browser = pid;
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  auto status = host->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(host->stderr_text().ends_with("error: browser exited\n")) << host->stderr_text();
}
