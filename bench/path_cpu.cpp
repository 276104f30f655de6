// CPU and system calls per DevTools message along the whole forwarding path,
// side by side with an SSH port forward to the same browser.
//
// Starts the real kiv-relay on loopback, pairs a kiv-host with a kiv-client
// through it, runs `kiv-host run` (which launches the browser) and
// `kiv-client connect`, and, when sshd and ssh are installed, a private sshd
// on loopback (own host key and authorized key in a scratch directory,
// chacha20-poly1305) with `ssh -L` to the browser the host launched. Then,
// for each path in turn, one round after another:
//   - pipelined: N `Browser.getVersion` commands, 64 in flight;
//   - connect: a new WebSocket, one `Browser.getVersion`, the close;
//   - large: messages of 64 KiB, 256 KiB and 8 MiB each way (a string
//     returned by the page, a string literal sent to it).
// With --huge, once after the rounds: the peak resident memory of kiv-host
// and kiv-client while one message of nearly 64 MiB (the most a stream
// carries) goes each way, over what each held before.
// It prints the CPU time per message of each forwarding process (the sum of
// its threads' on-CPU time, /proc/PID/task/*/schedstat, read before and
// after), the times it went to sleep per message ("zz": voluntary context
// switches; each costs a wake-up, which on a virtual machine is much of the
// CPU per message) and, in a separate pass, its system calls per message
// (perf's syscall tracepoint; strace -c when perf cannot attach), then the
// medians and spreads over rounds and the kiv/ssh ratio.
//
//   kiv-path-cpu-bench [--quick] [--rounds 3] [--commands 20000]
//                      [--bins DIR] [--browser SCRIPT] [--no-ssh] [--no-syscalls] [--no-large] [--huge]
//                      [--only "pipelined,down 64KiB"] [--in-flight 64]
//
// --in-flight 1 sends the commands one at a time: the cost of an isolated
// round trip, which is what its latency is made of. --only runs just the
// named tests (names as printed), e.g. to profile one message size on its own.
// --bins DIR takes kiv-relay, kiv-host and kiv-client from DIR (an older
// build, say) instead of this build's.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "kiv_programs.hpp"
#include "relay_child.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace kiv;
using namespace std::chrono_literals;

namespace {

// ---- options ------------------------------------------------------------------

struct Options {
  int rounds = 3;
  int commands = 20000;
  int inflight = 64;
  bool ssh = true;
  bool syscalls = true;
  bool large = true;
  std::string only;  // comma-separated test names; empty: all
  bool huge = false;
  bool quick = false;
  std::string bins;
  std::string browser = std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh";
};

// ---- CPU time and processes ----------------------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls `f` with the /proc folder of every thread of `pid` (those alive now).
template <class F>
void for_each_thread(pid_t pid, F&& f) {
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    f(it->path());
}

// On-CPU nanoseconds of every thread of `pid`.
std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  for_each_thread(pid, [&](const fs::path& task) {
    std::istringstream in(slurp(task / "schedstat"));
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  });
  return total;
}

// Times every thread of `pid` went to sleep waiting for something (its
// voluntary context switches): each costs a wake-up later, which on a
// virtual machine is much of a forwarding process's CPU per message.
std::uint64_t sleeps(pid_t pid) {
  std::uint64_t total = 0;
  for_each_thread(pid, [&](const fs::path& task) {
    std::istringstream in(slurp(task / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(line.find(':') + 1));
    }
  });
  return total;
}

// `root` and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    children.emplace(kiv::parent_pid(pid), pid);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

// One forwarding process as measured: one pid, or a whole tree (sshd forks
// per connection), or a tree without its root (the browser under the host).
struct Probe {
  std::string name;
  pid_t root;
  enum { self, tree, below } scope;
  std::vector<pid_t> pids() const {
    if (scope == self) return {root};
    auto all = tree_of(root);
    if (scope == below) all.erase(all.begin());
    return all;
  }
  std::uint64_t cpu() const {
    std::uint64_t t = 0;
    for (pid_t p : pids()) t += cpu_ns(p);
    return t;
  }
  std::uint64_t slept() const {
    std::uint64_t t = 0;
    for (pid_t p : pids()) t += sleeps(p);
    return t;
  }
};

// ---- a DevTools client -----------------------------------------------------------

struct Cdp {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  int next_id = 1;

  bool open(std::uint16_t port, const std::string& path) {
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64u << 20);
    // Stock DevTools clients mask a message into one buffer and hand it to
    // the socket whole; Beast's 4 KiB default would send a large one in
    // thousands of pieces and make every path read it that way.
    ws.write_buffer_bytes(1u << 20);
    ws.handshake(fmt::format("127.0.0.1:{}", port), path, ec);
    return !ec;
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // The next answer (events are skipped); its size.
  std::size_t answer() {
    for (;;) {
      buffer.clear();
      std::size_t n = ws.read(buffer);
      auto* p = static_cast<const char*>(buffer.cdata().data());
      if (std::string_view(p, std::min<std::size_t>(n, 6)) == "{\"id\":") return n;
    }
  }
  nlohmann::json call(const std::string& method, nlohmann::json params, const std::string& session = {}) {
    nlohmann::json m = {{"id", next_id++}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    send(m.dump());
    answer();
    return nlohmann::json::parse(beast::buffers_to_string(buffer.cdata()));
  }
  std::string version_command() { return fmt::format(R"({{"id":{},"method":"Browser.getVersion"}})", next_id++); }
  void pipelined(int n, int inflight) {
    int sent = 0;
    for (; sent < std::min(n, inflight); ++sent) send(version_command());
    for (int done = 0; done < n; ++done) {
      answer();
      if (sent < n) {
        send(version_command());
        ++sent;
      }
    }
  }
};

// A page attached on its own session, for messages the page makes or takes.
struct Page {
  Cdp cdp;
  std::string session;
  std::string target;
  bool open(std::uint16_t port, const std::string& path) {
    if (!cdp.open(port, path)) return false;
    auto created = cdp.call("Target.createTarget", {{"url", "about:blank"}});
    target = created["result"].value("targetId", "");
    auto attached = cdp.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    session = attached["result"].value("sessionId", "");
    return !session.empty();
  }
  void download(std::size_t size) {
    cdp.send(nlohmann::json{{"id", cdp.next_id++},
                            {"method", "Runtime.evaluate"},
                            {"params", {{"expression", fmt::format("'x'.repeat({})", size)}}},
                            {"sessionId", session}}
                 .dump());
    if (cdp.answer() < size) throw std::runtime_error("short download answer");
  }
  void upload(const std::string& expression) {
    cdp.send(nlohmann::json{{"id", cdp.next_id++},
                            {"method", "Runtime.evaluate"},
                            {"params", {{"expression", expression}}},
                            {"sessionId", session}}
                 .dump());
    cdp.answer();
  }
};

// ---- system call counts -------------------------------------------------------------

enum class Counter { perf, strace, none };

Counter pick_counter() {
  ChildOutput out;
  auto child = spawn_child("perf", {.args = {"stat", "-x,", "-e", "raw_syscalls:sys_enter", "--", "true"},
                                    .err = ChildStream::pipe});
  if (child) {
    auto status = block_until_exit(*child, 10s);
    (void)read_output(*child, out, std::chrono::steady_clock::now() + 1s);
    if (status && *status && (*status)->success() && out.err.find("raw_syscalls") != std::string::npos)
      return Counter::perf;
  }
  if (fs::exists("/usr/bin/strace")) return Counter::strace;
  return Counter::none;
}

// System calls made by a set of processes while it lives.
struct SyscallCount {
  Counter how;
  ChildProcess child;
  ChildOutput out;

  static std::optional<SyscallCount> start(Counter how, const std::vector<pid_t>& pids) {
    std::vector<std::string> args;
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    if (how == Counter::perf) {
      args = {"stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", list};
    } else if (how == Counter::strace) {
      args = {"-c", "-f", "-q"};
      for (pid_t p : pids) args.insert(args.end(), {"-p", std::to_string(p)});
    } else {
      return std::nullopt;
    }
    auto child = spawn_child(how == Counter::perf ? "perf" : "strace", {.args = args, .err = ChildStream::pipe});
    if (!child) return std::nullopt;
    std::this_thread::sleep_for(500ms);  // attaching takes a moment; nothing tells when it is done
    return SyscallCount{how, std::move(*child), {}};
  }

  std::optional<double> stop() {
    (void)signal_child(child, SIGINT);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (auto more = read_output(child, out, until)) {
      if (!*more) break;
    }
    (void)block_until_exit(child, 10s);
    if (how == Counter::perf) {
      // "COUNT,,raw_syscalls:sys_enter,..."
      auto at = out.err.find(",,raw_syscalls:sys_enter");
      if (at == std::string::npos) return std::nullopt;
      auto start = out.err.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      return std::stod(out.err.substr(start, at - start));
    }
    // strace -c: "100.00 ... CALLS ERRORS total"
    std::istringstream lines(out.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      if (w.size() >= 4) return std::stod(w[3]);
    }
    return std::nullopt;
  }
};

// ---- setting up the paths ------------------------------------------------------------

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Unwinds to main, so that every child started so far is stopped on the way.
struct Failed {
  std::string what;
};
[[noreturn]] void fail(const std::string& what) { throw Failed{what}; }

struct Endpoint {
  std::uint16_t port = 0;
  std::string path;
};

struct Path {
  std::string name;
  Endpoint endpoint;
  std::vector<Probe> probes;  // the forwarding processes
};

// ---- peak memory with the largest messages ------------------------------------------

// One message each way just under the per-stream cap (the JSON around the
// string has to fit too), with the peak each process reached meanwhile over
// what it held before, in MiB and as a multiple of the message.
void measure_huge_peaks(const Path& path, const std::vector<std::pair<std::string, pid_t>>& procs) {
  constexpr std::size_t kSize = 63 << 20;
  Page page;
  if (!page.open(path.endpoint.port, path.endpoint.path)) throw std::runtime_error("cannot attach a page");
  const std::string literal = "'" + std::string(kSize, 'u') + "'.length";
  for (bool down : {true, false}) {
    std::vector<long> before;
    for (const auto& [name, pid] : procs) {
      if (!kiv::bench::reset_peak_resident(pid)) throw std::runtime_error("cannot reset the peak memory of " + name);
      before.push_back(kiv::bench::resident_kib(pid));
    }
    if (down) page.download(kSize);
    else page.upload(literal);
    std::string line = fmt::format("{} 63MiB peak", down ? "down" : "up");
    for (std::size_t i = 0; i < procs.size(); ++i) {
      const double over = static_cast<double>(kiv::bench::peak_resident_kib(procs[i].second) - before[i]) / 1024;
      line += fmt::format("  {} +{:.1f} MiB ({:.2f}x the message, {:.1f} MiB before)", procs[i].first, over,
                          over / 63, static_cast<double>(before[i]) / 1024);
    }
    fmt::print("{}\n", line);
  }
  (void)page.cdp.call("Target.closeTarget", {{"targetId", page.target}});
}

bool run_quiet(const std::string& prog, std::vector<std::string> args) {
  auto child = spawn_child(prog, {.args = std::move(args)});
  if (!child) return false;
  auto status = block_until_exit(*child, 60s);
  return status && *status && (*status)->success();
}

// ---- measuring --------------------------------------------------------------------------

struct Sample {
  std::map<std::string, double> cpu_us;      // per message, per process
  std::map<std::string, double> sleeps;      // per message, per process
  std::map<std::string, double> syscalls;    // per message, per process
};

using Work = std::function<int(void)>;  // does the work, returns the number of messages

Sample measure_cpu(const Path& path, const Probe& browser, const Work& work) {
  std::vector<std::uint64_t> before, slept_before;
  for (const auto& p : path.probes) {
    before.push_back(p.cpu());
    slept_before.push_back(p.slept());
  }
  const std::uint64_t browser_before = browser.cpu();
  const int messages = work();
  // Signed: a process of a tree that ends meanwhile takes its time with it.
  auto per_message = [messages](std::uint64_t after, std::uint64_t before) {
    return (static_cast<double>(after) - static_cast<double>(before)) / messages;
  };
  Sample s;
  for (std::size_t i = 0; i < path.probes.size(); ++i) {
    s.cpu_us[path.probes[i].name] = per_message(path.probes[i].cpu(), before[i]) / 1e3;
    s.sleeps[path.probes[i].name] = per_message(path.probes[i].slept(), slept_before[i]);
  }
  s.cpu_us["(browser)"] = per_message(browser.cpu(), browser_before) / 1e3;
  return s;
}

void measure_syscalls(Counter how, const Path& path, const Work& work, Sample& s) {
  std::vector<SyscallCount> counts;
  for (const auto& p : path.probes) {
    auto c = SyscallCount::start(how, p.pids());
    if (!c) return;
    counts.push_back(std::move(*c));
  }
  const int messages = work();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (auto n = counts[i].stop()) s.syscalls[path.probes[i].name] = *n / messages;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v, int digits = 1) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", median(v), digits, *lo, digits, *hi, digits);
}

// Per test: per path, per process, the samples of every round.
struct Results {
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>> cpu, sleeps, sys,
      total_cpu;
};

void print_summary(const Results& r, const std::vector<Path>& paths) {
  fmt::print("\n== summary: median [min-max] over rounds, per message\n");
  for (const auto& [test, by_path] : r.cpu) {
    fmt::print("\n{}\n", test);
    for (const auto& path : paths) {
      auto it = by_path.find(path.name);
      if (it == by_path.end()) continue;
      for (const auto& [proc, v] : it->second) {
        std::string sys = "-";
        if (auto a = r.sys.find(test); a != r.sys.end())
          if (auto b = a->second.find(path.name); b != a->second.end())
            if (auto c = b->second.find(proc); c != b->second.end()) sys = spread(c->second);
        fmt::print("  {:<5} {:<11} cpu us {:<24} sleeps {:<20} syscalls {}\n", path.name, proc, spread(v),
                   spread(r.sleeps.at(test).at(path.name).at(proc), 2), sys);
      }
      fmt::print("  {:<5} {:<11} cpu us {}\n", path.name, "TOTAL", spread(r.total_cpu.at(test).at(path.name).at("")));
    }
    auto& totals = r.total_cpu.at(test);
    if (totals.contains("kiv") && totals.contains("ssh")) {
      // Same-round ratios.
      const auto& k = totals.at("kiv").at("");
      const auto& s = totals.at("ssh").at("");
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(k.size(), s.size()); ++i) ratios.push_back(k[i] / s[i]);
      auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      fmt::print("  RATIO {} cpu kiv/ssh = {:.2f} [{:.2f}-{:.2f}]\n", test, median(ratios), *lo, *hi);
    }
  }
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failed& f) {
    fmt::print(stderr, "kiv-path-cpu-bench: {}\n", f.what);
    return 1;
  }
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  Options o;
  bool commands_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--quick") o.quick = true;
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--commands") o.commands = std::stoi(value()), commands_given = true;
    else if (a == "--bins") o.bins = value();
    else if (a == "--browser") o.browser = value();
    else if (a == "--no-ssh") o.ssh = false;
    else if (a == "--no-syscalls") o.syscalls = false;
    else if (a == "--no-large") o.large = false;
    else if (a == "--huge") o.huge = true;
    else if (a == "--only") o.only = value();
    else if (a == "--in-flight") o.inflight = std::stoi(value());
    else fail("unknown option " + a);
  }
  if (o.quick && !commands_given) o.commands = 5000;
  if (o.rounds < 1 || o.commands < 1 || o.inflight < 1)
    fail("--rounds, --commands and --in-flight take positive numbers");
  const kiv::bench::Programs programs = kiv::bench::programs_from(o.bins);

  const kiv::bench::ScratchDir scratch_dir(fmt::format("kiv-path-cpu-{}", ::getpid()));
  const fs::path& scratch = scratch_dir.path;
  const std::map<std::string, std::string> quiet = {{"KIV_LOG", "warn"}};

  // Relay, pairing, host, client.
  SpawnOptions relay_options;
  relay_options.set_env = quiet;
  auto relay = kiv::bench::start_relay(relay_options, 30s, programs.relay);
  if (!relay) fail("relay: " + relay.error().chain());
  auto env = kiv::bench::pair_through(programs, fmt::format("ws://127.0.0.1:{}", relay->port), scratch, quiet);
  if (!env) fail(env.error().chain());
  const fs::path profile = scratch / "profile";
  auto host = kiv::bench::start_host_run(programs, o.browser, profile, env->host);
  if (!host) fail("kiv-host run: " + host.error().chain());
  auto client = kiv::bench::start_client_connect(programs, env->client, 120s);
  if (!client) fail(client.error().chain());
  Endpoint kiv_endpoint{client->port, "/devtools/browser/kiv"};

  Endpoint browser_endpoint;
  if (!wait_until([&] {
        std::istringstream in(slurp(profile / "DevToolsActivePort"));
        int port = 0;
        std::string path;
        if (!(in >> port >> path)) return false;
        browser_endpoint = {static_cast<std::uint16_t>(port), path};
        return true;
      },
                  60s))
    fail("the browser did not name its DevTools port");

  std::vector<Path> paths;
  paths.push_back({"kiv", kiv_endpoint,
                   {{"kiv-client", client->process.pid, Probe::self},
                    {"kiv-relay", relay->process.pid, Probe::self},
                    {"kiv-host", host->pid, Probe::self}}});
  const Probe browser{"(browser)", host->pid, Probe::below};

  // sshd and ssh -L.
  std::optional<ChildProcess> sshd, ssh;
  if (o.ssh && (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh") || !fs::exists("/usr/bin/ssh-keygen"))) {
    fmt::print("ssh: skipped (install openssh-server and openssh-client for the side-by-side figures)\n");
    o.ssh = false;
  }
  if (o.ssh) {
    const fs::path d = scratch / "ssh";
    fs::create_directories(d);
    fs::create_directories("/run/sshd");
    if (!run_quiet("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "host_key").string()}) ||
        !run_quiet("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "user_key").string()}))
      fail("ssh-keygen failed");
    fs::copy_file(d / "user_key.pub", d / "authorized_keys");
    const std::uint16_t sshd_port = free_port();
    std::ofstream(d / "sshd_config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nStrictModes no\n"
        "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin yes\n"
        "AllowTcpForwarding yes\nCiphers chacha20-poly1305@openssh.com\nLogLevel ERROR\n",
        sshd_port, (d / "host_key").string(), (d / "sshd.pid").string(), (d / "authorized_keys").string());
    auto started = spawn_child("/usr/sbin/sshd", {.args = {"-D", "-e", "-f", (d / "sshd_config").string()}});
    if (!started) fail("sshd: " + started.error().chain());
    sshd = std::move(*started);
    if (!wait_until(
            [&] {
              asio::io_context io;
              tcp::socket probe(io);
              boost::system::error_code ec;
              probe.connect({asio::ip::make_address("127.0.0.1"), sshd_port}, ec);
              return !ec;
            },
            30s))
      fail("sshd did not start listening");
    const std::uint16_t forward_port = free_port();
    // -tt: a session turns TCP_NODELAY on; without one medium messages stall on Nagle.
    auto fwd = spawn_child(
        "/usr/bin/ssh",
        {.args = {"-tt", "-F", "/dev/null", "-i", (d / "user_key").string(), "-p", std::to_string(sshd_port), "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                  "LogLevel=ERROR", "-o", "Ciphers=chacha20-poly1305@openssh.com", "-o", "ExitOnForwardFailure=yes",
                  "-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", forward_port, browser_endpoint.port),
                  fmt::format("{}@127.0.0.1", ::getenv("USER") ? ::getenv("USER") : "root"), "sleep", "100000"}});
    if (!fwd) fail("ssh: " + fwd.error().chain());
    ssh = std::move(*fwd);
    Endpoint ssh_endpoint{forward_port, browser_endpoint.path};
    if (!wait_until([&] { return Cdp().open(ssh_endpoint.port, ssh_endpoint.path); }, 30s))
      fail("ssh -L did not come up");
    paths.push_back({"ssh", ssh_endpoint, {{"ssh", ssh->pid, Probe::self}, {"sshd", sshd->pid, Probe::tree}}});
  }

  const Counter counter = o.syscalls ? pick_counter() : Counter::none;
  if (o.syscalls && counter == Counter::none) fmt::print("syscalls: skipped (neither perf nor strace works here)\n");
  fmt::print("commands {} ({} in flight), rounds {}, syscalls by {}\n", o.commands, o.inflight, o.rounds,
             counter == Counter::perf ? "perf" : counter == Counter::strace ? "strace -c" : "-");

  struct Large {
    std::string name;
    std::size_t size;
    int reps;
    bool down;
  };
  std::vector<Large> larges;
  if (o.large) {
    const int small_reps = o.quick ? 40 : 100;
    for (bool down : {true, false}) {
      larges.push_back({fmt::format("{} 64KiB", down ? "down" : "up"), 64 * 1024, small_reps, down});
      larges.push_back({fmt::format("{} 256KiB", down ? "down" : "up"), 256 * 1024, small_reps / 2, down});
      larges.push_back({fmt::format("{} 8MiB", down ? "down" : "up"), 8 << 20, o.quick ? 2 : 4, down});
    }
  }
  auto wanted = [&](const std::string& test) {
    if (o.only.empty()) return true;
    for (std::string_view rest = o.only; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == test) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  };
  std::erase_if(larges, [&](const Large& l) { return !wanted(l.name); });
  const bool run_pipelined = wanted("pipelined");
  const bool run_connect = wanted("connect");
  const int connect_reps = o.quick ? 100 : 300;
  if (!run_pipelined && !run_connect && larges.empty())
    fail("--only names no test (pipelined, connect, down 64KiB, up 8MiB, ...)");

  Results results;
  auto record = [&](const std::string& test, const Path& path, const Sample& s, bool with_sys) {
    double total = 0;
    std::string line = fmt::format("{:<14} {:<4}", test, path.name);
    for (const auto& probe : path.probes) {
      double v = s.cpu_us.at(probe.name);
      total += v;
      results.cpu[test][path.name][probe.name].push_back(v);
      results.sleeps[test][path.name][probe.name].push_back(s.sleeps.at(probe.name));
      line += fmt::format("  {} {:.1f}us/{:.2f}zz", probe.name, v, s.sleeps.at(probe.name));
      if (with_sys && s.syscalls.contains(probe.name)) {
        results.sys[test][path.name][probe.name].push_back(s.syscalls.at(probe.name));
        line += fmt::format("/{:.2f}sc", s.syscalls.at(probe.name));
      }
    }
    results.total_cpu[test][path.name][""].push_back(total);
    fmt::print("{}  total {:.1f}us  (browser {:.1f}us)\n", line, total, s.cpu_us.at("(browser)"));
    std::fflush(stdout);
  };
  // CPU time per message of `work`, then, where asked, its system calls in a run of their own.
  auto measure = [&](const std::string& test, const Path& path, const Work& work, bool with_syscalls) {
    Sample s = measure_cpu(path, browser, work);
    if (with_syscalls && counter != Counter::none) measure_syscalls(counter, path, work, s);
    record(test, path, s, counter != Counter::none);
  };

  try {
    for (int round = 0; round < o.rounds; ++round) {
      // Alternate the order so neither path always runs first.
      std::vector<const Path*> order;
      for (const auto& p : paths) order.push_back(&p);
      if (round % 2) std::reverse(order.begin(), order.end());
      for (const Path* path : order) {
        Cdp cdp;
        if (!cdp.open(path->endpoint.port, path->endpoint.path)) fail(path->name + ": cannot open the endpoint");
        if (run_pipelined) {
          cdp.pipelined(500, o.inflight);  // warm-up
          Work pipelined = [&] {
            cdp.pipelined(o.commands, o.inflight);
            return o.commands;
          };
          measure("pipelined", *path, pipelined, true);
        }
        if (run_connect) {
          Work connects = [&] {
            for (int i = 0; i < connect_reps; ++i) {
              Cdp fresh;
              if (!fresh.open(path->endpoint.port, path->endpoint.path)) fail(path->name + ": cannot open a stream");
              fresh.send(fresh.version_command());
              fresh.answer();
              fresh.ws.close(websocket::close_code::normal);
            }
            return connect_reps;
          };
          connects();  // warm-up
          measure("connect", *path, connects, true);
        }

        if (larges.empty()) continue;
        Page page;
        if (!page.open(path->endpoint.port, path->endpoint.path)) fail(path->name + ": cannot attach a page");
        for (const auto& l : larges) {
          std::string literal;
          if (!l.down) literal = "'" + std::string(l.size, 'u') + "'.length";
          Work work = [&] {
            for (int i = 0; i < l.reps; ++i) {
              if (l.down) page.download(l.size);
              else page.upload(literal);
            }
            return l.reps;
          };
          work();  // warm-up
          measure(l.name, *path, work, l.size < (1u << 20));
        }
        (void)page.cdp.call("Target.closeTarget", {{"targetId", page.target}});
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "kiv-path-cpu-bench: measuring: {}\n", e.what());
  }
  print_summary(results, paths);
  if (o.huge) {
    try {
      measure_huge_peaks(paths.front(), {{"kiv-host", host->pid}, {"kiv-client", client->process.pid}});
    } catch (const std::exception& e) {
      fmt::print(stderr, "kiv-path-cpu-bench: huge messages: {}\n", e.what());
    }
  }

  if (ssh) (void)stop_child(*ssh, SIGTERM, 10s);
  if (sshd) (void)stop_child(*sshd, SIGTERM, 10s);
  (void)stop_child(client->process, SIGINT, 30s);
  (void)stop_child(*host, SIGINT, 60s);
  (void)stop_child(relay->process, SIGINT, 30s);
  return 0;
}
