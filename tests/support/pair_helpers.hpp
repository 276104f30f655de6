#pragma once
// Helpers shared by the pairing and connect end-to-end tests: scratch
// directories and a pairing between a real kiv-host and kiv-client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/relay_fixture.hpp"

namespace kiv::test {

// The real relay on a loopback port; with `tls`, on the test certificate
// (clients then need SSL_CERT_FILE pointing at the test CA).
struct Relay {
  RelayProcess process;
  std::string url() const { return process.base_url(); }
};
inline Relay start_relay(bool tls = false) {
  if (!tls) return {RelayProcess::start()};
  std::string data = KIV_TEST_DATA;
  return {RelayProcess::start({"--tls-cert", data + "/tls/localhost.pem", "--tls-key", data + "/tls/localhost.key"})};
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;



// Both programs' state, output and the code the host showed.
struct Pairing {
  TempDir dir;
  fs::path host_dir = dir.path / "host";
  fs::path client_dir = dir.path / "client";
  std::map<std::string, std::string> extra_env;  // proxy, CA file
  std::unique_ptr<Process> host;
  std::string code;

  std::map<std::string, std::string> env(const std::string& dir_var, const fs::path& dir) const {
    auto e = extra_env;
    e[dir_var] = dir.string();
    e["KIV_LOG"] = "debug";  // everything is logged: the code must still not show
    return e;
  }

  // Starts `kiv-host pair` and waits for its code line; false when the host
  // ended without one.
  bool start_host(const std::string& relay_url, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"pair", "--relay", relay_url, "--name", "desk"};
    args.insert(args.end(), more.begin(), more.end());
    host = Process::start(KIV_HOST_BIN, {.args = args, .set_env = env("KIV_CONFIG_DIR", host_dir)});
    bool shown = host->wait_for_stdout([](std::string_view out) { return out.find('\n') != out.npos; }, 60s);
    static const std::regex line("^Pairing code: (\\S+)  \\(valid 10 min\\)\n");
    std::smatch m;
    std::string out = host->stdout_text();
    if (!shown || !std::regex_search(out, m, line)) return false;
    code = m[1];
    return true;
  }

  kiv::test::ProcessResult run_client(const std::string& relay_url, const std::string& typed, std::string name = "laptop") {
    return kiv::test::run_process(KIV_CLIENT_BIN, {.args = {"pair", "--relay", relay_url, "--name", name, typed},
                                                   .set_env = env("KIV_CLIENT_DIR", client_dir),
                                                   .timeout = 60s});
  }

  int wait_host() {
    auto status = host->wait(60s);
    return status ? status->code : -1;
  }

  // The code shows up nowhere but on the host's standard output.
  void expect_code_kept_secret(const std::string& client_err) {
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(host->stderr_text().find(code), std::string::npos) << host->stderr_text();
    EXPECT_EQ(client_err.find(code), std::string::npos) << client_err;
    // Nor any of its words: the nameplate alone is public.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(slurp(entry.path()).find(code), std::string::npos) << entry.path();
    }
  }
};

// A whole pairing: the host shows its code, the client (named `name`) uses it.
inline void pair_for_connect(Pairing& p, const std::string& relay_url, const std::string& name = "laptop") {
  ASSERT_TRUE(p.start_host(relay_url)) << p.host->stderr_text();
  auto paired = p.run_client(relay_url, p.code, name);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  ASSERT_EQ(p.wait_host(), 0);
}

// `kiv-client connect` of the pairing's client, its endpoint on a free port.
inline std::unique_ptr<Process> start_connect(const Pairing& p, std::map<std::string, std::string> env = {}) {
  env["KIV_CLIENT_DIR"] = p.client_dir.string();
  return Process::start(KIV_CLIENT_BIN, {.args = {"connect", "--listen", "127.0.0.1:0"}, .set_env = env});
}

// The port of the client's DevTools endpoint once it is connected to the host.
inline std::optional<unsigned short> endpoint_port(Process& client) {
  if (!client.wait_for_stdout([](std::string_view out) { return out.find("connected to desk (") != out.npos; }, 120s))
    return std::nullopt;
  std::smatch m;
  std::string out = client.stdout_text();
  if (!std::regex_search(out, m, std::regex("DevTools endpoint: http://127\\.0\\.0\\.1:(\\d+) "))) return std::nullopt;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

inline std::string public_key_of(const fs::path& dir) {
  return nlohmann::json::parse(slurp(dir / "identity.json"))["static_pub"].get<std::string>();
}

inline std::string with_word_changed(std::string code) {
  auto last = code.rfind('-');
  std::string word = code.substr(last + 1);
  return code.substr(0, last + 1) + (word == "acid" ? "acorn" : "acid");
}

// A free loopback port for programs that cannot bind port 0 themselves.
inline unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}



// tinyproxy on a free loopback port in `dir`, allowed to CONNECT to
// `connect_port`; with `basic_auth` ("user password") it asks for credentials.
// Null when it did not come up.
struct Tinyproxy {
  std::unique_ptr<Process> process;
  unsigned short port = 0;
  std::string log() const { return process->stdout_text() + process->stderr_text(); }
};
inline std::optional<Tinyproxy> start_tinyproxy(const fs::path& dir, const std::string& relay_url,
                                                const std::string& basic_auth = "") {
  Tinyproxy proxy;
  proxy.port = free_port();
  std::string config = "Port " + std::to_string(proxy.port) +
                       "\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                       "ConnectPort " + relay_url.substr(relay_url.rfind(':') + 1) + "\n";
  if (!basic_auth.empty()) config += "BasicAuth " + basic_auth + "\n";
  spill(dir / "tinyproxy.conf", config);
  proxy.process = Process::start("/usr/bin/tinyproxy", {.args = {"-d", "-c", (dir / "tinyproxy.conf").string()}});
  // It announces readiness on one of its two streams, depending on version.
  auto ready = [](std::string_view log) { return log.find("Accepting connections") != log.npos; };
  for (int k = 0; k < 300; ++k)
    if (proxy.process->wait_for_stdout(ready, 50ms) || proxy.process->wait_for_stderr(ready, 50ms)) return proxy;
  return std::nullopt;
}

}  // namespace kiv::test
