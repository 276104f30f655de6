// kiv scaled out behind HAProxy, configured from docs/haproxy.cfg as an
// operator starts: three relays on loopback that trust the balancer's PROXY
// v2 header, session channels hashed by path, pairing on one node. A real
// host and client pair and serve DevTools through it; the node that owns
// their channel dies and they meet again on another; it comes back, and the
// re-hash of lone waiters brings both to it without anyone stepping in.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/pair_helpers.hpp"
#include "support/relay_fixture.hpp"
#include "support/serve_helpers.hpp"

namespace {

using kiv::test::Pairing;
using kiv::test::Process;
using kiv::test::TempDir;
using kiv::test::serve::stdout_count_reaches;

// The relays trust 127.0.0.1, the balancer; the test asks them directly from
// another address, which they take as a client of their own.
const std::string kTestAddress = "127.0.0.2";
// Short enough for the test to see lone waiters move, and longer than the
// reconnect delays the ends reach meanwhile (a few seconds), so that ends
// reconnecting at different moments still overlap and meet.
const std::string kRehashAfterMs = "8000";
const std::string kJoined = "kiv_relay_channels{state=\"joined\"}";
const std::string kWaiting = "kiv_relay_channels{state=\"waiting\"}";

std::string find_haproxy() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir);
  }
  for (const auto& dir : dirs)
    if (!dir.empty() && ::access((dir + "/haproxy").c_str(), X_OK) == 0) return dir + "/haproxy";
  return {};
}

long node_metric(unsigned short port, const std::string& name) {
  return kiv::test::metric(port, name, kTestAddress);
}
bool node_metric_reaches(unsigned short port, const std::string& name, long want, std::chrono::milliseconds timeout) {
  return kiv::test::metric_reaches(port, name, want, timeout, kTestAddress);
}

// One relay node. Its port stays the same across a restart: the balancer
// knows it by address.
struct Node {
  std::unique_ptr<Process> process;
  unsigned short port = 0;

  // Starts it on `port` (0: a free one); false when it does not come up.
  bool start(unsigned short on_port) {
    process = Process::start(KIV_RELAY_BIN, {.args = {"--listen", "127.0.0.1:" + std::to_string(on_port),
                                                      "--trusted-proxy", "127.0.0.1", "--test-rehash-after-ms",
                                                      kRehashAfterMs}});
    if (!process->wait_for_stdout([](std::string_view out) { return out.find('\n') != out.npos; }, 30s)) return false;
    std::smatch m;
    const std::string out = process->stdout_text();
    if (!std::regex_search(out, m, std::regex("^listening on 127\\.0\\.0\\.1:(\\d+)\n"))) return false;
    port = static_cast<unsigned short>(std::stoi(m[1]));
    return true;
  }
  void kill() {
    process->signal(SIGKILL);
    process->wait(30s);
  }
};

// One command on HAProxy's runtime socket: its whole answer, or empty.
std::string runtime_command(const fs::path& socket_path, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  const std::string line = command + "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    // The socket answers one command and closes.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char bytes[8192];
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      answer.append(bytes, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

// How HAProxy sees every server: "backend/server" -> "UP", "DOWN", "UP 1/2"...
std::map<std::string, std::string> server_states(const fs::path& socket_path) {
  std::map<std::string, std::string> states;
  std::stringstream lines(runtime_command(socket_path, "show stat"));
  std::string line;
  if (!std::getline(lines, line) || line.rfind("# ", 0) != 0) return states;
  const auto header = csv_fields(line.substr(2));
  const auto status = std::find(header.begin(), header.end(), "status") - header.begin();
  while (std::getline(lines, line)) {
    const auto fields = csv_fields(line);
    if (fields.size() > static_cast<std::size_t>(status)) states[fields[0] + "/" + fields[1]] = fields[status];
  }
  return states;
}

// HAProxy in front of the nodes, from the configuration operators start from.
struct Balancer {
  std::unique_ptr<Process> process;
  unsigned short port = 0;
  fs::path stats;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string log() const { return process ? process->stderr_text() : ""; }

  // Waits until HAProxy's checks show `relayN` in both backends as `want`.
  bool node_is(int index, const std::string& want, std::chrono::milliseconds timeout = 60s) {
    const std::string server = "/relay" + std::to_string(index + 1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto states = server_states(stats);
      if (states["relays" + server] == want && states["pairing" + server] == want) return true;
    }
    return false;
  }
};

std::optional<Balancer> start_balancer(const std::string& haproxy, const fs::path& dir,
                                       const std::array<Node, 3>& nodes) {
  std::string config = kiv::test::slurp(fs::path(KIV_SOURCE_DIR) / "docs" / "haproxy.cfg");
  Balancer b;
  b.port = kiv::test::free_port();
  b.stats = dir / "haproxy.sock";
  auto replace = [&config](const std::string& placeholder, const std::string& value) {
    for (auto at = config.find(placeholder); at != std::string::npos; at = config.find(placeholder, at))
      config.replace(at, placeholder.size(), value);
  };
  replace("@LISTEN@", "127.0.0.1:" + std::to_string(b.port));
  replace("@STATS_SOCKET@", b.stats.string());
  for (int i = 0; i < 3; ++i)
    replace("@RELAY" + std::to_string(i + 1) + "@", "127.0.0.1:" + std::to_string(nodes[i].port));
  if (std::regex_search(config, std::regex("@[A-Z0-9_]+@"))) {
    ADD_FAILURE() << "a placeholder of docs/haproxy.cfg is left:\n" << config;
    return std::nullopt;
  }
  kiv::test::spill(dir / "haproxy.cfg", config);
  // -db: in the foreground, so that it is stopped by its pid.
  b.process = Process::start(haproxy, {.args = {"-db", "-f", (dir / "haproxy.cfg").string()}});
  for (int i = 0; i < 3; ++i)
    if (!b.node_is(i, "UP")) {
      ADD_FAILURE() << "relay" << i + 1 << " is not up behind HAProxy: " << b.log();
      return std::nullopt;
    }
  return b;
}

// The node where the channel is in `state` (joined: both ends; waiting: one
// alone), once exactly one node has it so.
std::optional<int> channel_node(const std::array<Node, 3>& nodes, const std::string& state = kJoined,
                                std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<int> owner;
    int joined = 0;
    for (int i = 0; i < 3; ++i) {
      if (!nodes[i].process || nodes[i].process->wait(0ms)) continue;
      if (node_metric(nodes[i].port, state) == 1) {
        owner = i;
        ++joined;
      }
    }
    if (joined == 1) return owner;
  }
  return std::nullopt;
}

// Whether the remote browser answers a DevTools command through the
// client's local endpoint.
bool browser_answers(unsigned short port) {
  kiv::test::WsClient ws;
  if (ws.connect(port, "/devtools/browser/kiv", 60s)) return false;
  if (ws.write(R"({"id":1,"method":"Browser.getVersion","params":{}})", /*binary=*/false)) return false;
  for (int i = 0; i < 100; ++i) {
    auto message = ws.read(60s);
    if (message.ec) return false;
    auto reply = json::parse(message.data, nullptr, false);
    if (reply.is_object() && reply.value("id", -1) == 1) return reply["result"].value("product", "") != "";
  }
  return false;
}

std::unique_ptr<Process> start_run(const Pairing& p) {
  return Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kiv::test::serve::kChromium,
                                               "--profile", (p.dir.path / "profile").string()},
                                      .set_env = {{"KIV_CONFIG_DIR", p.host_dir.string()}}});
}

}  // namespace

TEST(HaproxyE2e, PairServeFailOverAndConvergeBehindTheBalancer) {
  SKIP_WITHOUT_CHROMIUM();
  const std::string haproxy = find_haproxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs Debian's haproxy)";

  TempDir scratch;
  std::array<Node, 3> nodes;
  for (auto& node : nodes) ASSERT_TRUE(node.start(0)) << node.process->stderr_text();
  auto balancer = start_balancer(haproxy, scratch.path, nodes);
  ASSERT_TRUE(balancer);
  auto diagnostics = [&] {
    std::string text = "haproxy: " + balancer->log();
    for (int i = 0; i < 3; ++i)
      text += "\nrelay" + std::to_string(i + 1) + ": " + (nodes[i].process ? nodes[i].process->stderr_text() : "");
    return text;
  };

  // Pairing goes to the one pairing node: it issues the nameplate and joins
  // both sides, while path hashing would have split them.
  Pairing p;
  kiv::test::pair_for_connect(p, balancer->url());
  if (HasFatalFailure()) return;
  EXPECT_EQ(node_metric(nodes[0].port, "kiv_relay_nameplates_issued_total"), 1);
  EXPECT_EQ(node_metric(nodes[1].port, "kiv_relay_nameplates_issued_total"), 0);
  EXPECT_EQ(node_metric(nodes[2].port, "kiv_relay_nameplates_issued_total"), 0);

  // DevTools served through the balancer; the channel lives on one node.
  auto host = start_run(p);
  auto client = kiv::test::start_connect(p);
  auto port = kiv::test::endpoint_port(*client);
  ASSERT_TRUE(port) << client->stderr_text() << host->stderr_text() << diagnostics();
  EXPECT_TRUE(browser_answers(*port));
  const auto owner = channel_node(nodes);
  ASSERT_TRUE(owner) << diagnostics();

  // The owner dies. Host and client reconnect on their schedule and meet on
  // another node, the same one for both (until the checks mark the owner
  // down, the balancer's redispatch picks it; then the hash ring).
  nodes[*owner].kill();
  ASSERT_TRUE(stdout_count_reaches(*client, "connected to desk (", 2, 60s))
      << client->stderr_text() << host->stderr_text() << diagnostics();
  ASSERT_TRUE(stdout_count_reaches(*host, "client laptop connected\n", 2, 60s)) << host->stderr_text();
  const auto met = channel_node(nodes);
  ASSERT_TRUE(met) << diagnostics();
  EXPECT_NE(*met, *owner);
  EXPECT_TRUE(browser_answers(*port));
  ASSERT_TRUE(balancer->node_is(*owner, "DOWN")) << diagnostics();

  // The client stops for a while; the host waits alone on the node the ring
  // gives its path now.
  client->signal(SIGINT);
  ASSERT_TRUE(client->wait(30s));
  const auto interim = channel_node(nodes, kWaiting);
  ASSERT_TRUE(interim) << host->stderr_text() << diagnostics();
  EXPECT_NE(*interim, *owner);

  // The owner comes back and the balancer routes its paths to it again. The
  // client arrives there; the host, alone on the interim node, is closed
  // after the re-hash time, reconnects and is routed there too.
  ASSERT_TRUE(nodes[*owner].start(nodes[*owner].port)) << nodes[*owner].process->stderr_text();
  ASSERT_TRUE(balancer->node_is(*owner, "UP")) << diagnostics();
  auto client2 = kiv::test::start_connect(p);
  auto port2 = kiv::test::endpoint_port(*client2);
  ASSERT_TRUE(port2) << client2->stderr_text() << host->stderr_text() << diagnostics();
  ASSERT_TRUE(node_metric_reaches(nodes[*owner].port, kJoined, 1, 60s)) << host->stderr_text() << diagnostics();
  EXPECT_GE(node_metric(nodes[*interim].port, "kiv_relay_rehashed_total"), 1);
  EXPECT_EQ(node_metric(nodes[*interim].port, kJoined), 0);
  EXPECT_TRUE(browser_answers(*port2));

  // Every connection from the balancer, health checks included, carried its
  // PROXY header: no relay refused one.
  for (const auto& node : nodes)
    EXPECT_EQ(node_metric(node.port, "kiv_relay_refusals_total{reason=\"proxy_header\"}"), 0) << diagnostics();
  EXPECT_FALSE(host->wait(0ms)) << host->stderr_text();
}
