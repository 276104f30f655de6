#pragma once
// The three programs as a user sets them up, for the benchmarks that drive
// them: kiv-host and kiv-client paired through a relay, `kiv-host run` with
// its browser and `kiv-client connect` with its local DevTools endpoint.
// The programs are this build's, or another build's (--bins).

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace kiv::bench {

// A folder of its own under the temporary directory for the programs'
// state, removed with everything in it when this goes.
struct ScratchDir {
  explicit ScratchDir(const std::string& name) : path(std::filesystem::temp_directory_path() / name) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

struct Programs {
  std::string relay, host, client;
};

// `name` in `bins`: a build tree (bins/kiv-relay/kiv-relay) or a directory
// holding the programs themselves.
inline std::string program_in(const std::filesystem::path& bins, const std::string& name) {
  const auto in_tree = bins / name / name;
  std::error_code ec;
  return std::filesystem::is_regular_file(in_tree, ec) ? in_tree.string() : (bins / name).string();
}

// This build's programs when `bins` is empty.
inline Programs programs_from(const std::string& bins) {
  if (bins.empty()) return {KIV_RELAY_BIN, KIV_HOST_BIN, KIV_CLIENT_BIN};
  return {program_in(bins, "kiv-relay"), program_in(bins, "kiv-host"), program_in(bins, "kiv-client")};
}

// Where each side keeps its state, as the programs' environments say.
struct PairedEnv {
  std::map<std::string, std::string> host, client;
};

// Pairs a host named "desk" with a client named "laptop" through the relay
// at `relay_url`, their state below `scratch`; `base` is added to both
// environments (log filter and the like).
inline Result<PairedEnv> pair_through(const Programs& p, const std::string& relay_url,
                                      const std::filesystem::path& scratch,
                                      const std::map<std::string, std::string>& base) {
  using namespace std::chrono_literals;
  PairedEnv env{base, base};
  env.host["KIV_CONFIG_DIR"] = (scratch / "host").string();
  env.client["KIV_CLIENT_DIR"] = (scratch / "client").string();
  KIV_TRY(ChildProcess pair, spawn_child(p.host, {.args = {"pair", "--relay", relay_url, "--name", "desk"},
                                                  .set_env = env.host,
                                                  .out = ChildStream::pipe}));
  ChildOutput out;
  if (!wait_for_stdout(pair, out, [](std::string_view s) { return s.find('\n') != s.npos; }, 60s))
    return make_error("kiv-host pair showed no code");
  std::smatch m;
  if (!std::regex_search(out.out, m, std::regex("Pairing code: (\\S+)")))
    return make_error("no pairing code in: {}", out.out);
  KIV_TRY(ChildProcess client_pair,
          spawn_child(p.client, {.args = {"pair", "--relay", relay_url, "--name", "laptop", m[1]},
                                 .set_env = env.client}));
  auto done = block_until_exit(client_pair, 60s);
  if (!done || !*done || !(*done)->success()) return make_error("kiv-client pair failed");
  auto host_done = block_until_exit(pair, 60s);
  if (!host_done || !*host_done || !(*host_done)->success()) return make_error("kiv-host pair failed");
  return env;
}

// `kiv-host run` with the browser `browser` (headless, its profile in
// `profile`), in a process group of its own so that the browser goes with it.
inline Result<ChildProcess> start_host_run(const Programs& p, const std::string& browser,
                                           const std::filesystem::path& profile,
                                           const std::map<std::string, std::string>& env) {
  return spawn_child(p.host, {.args = {"run", "--headless", "--browser", browser, "--profile", profile.string()},
                              .set_env = env,
                              .own_group = true,
                              .out = ChildStream::pipe});
}

struct ConnectedClient {
  ChildProcess process;
  std::uint16_t port = 0;  // of its local DevTools endpoint
};

// `kiv-client connect` on a free loopback port, once it is connected to the
// host (within `timeout`).
inline Result<ConnectedClient> start_client_connect(const Programs& p, const std::map<std::string, std::string>& env,
                                                    std::chrono::milliseconds timeout) {
  KIV_TRY(ChildProcess client, spawn_child(p.client, {.args = {"connect", "--listen", "127.0.0.1:0"},
                                                      .set_env = env,
                                                      .out = ChildStream::pipe}));
  ChildOutput out;
  if (!wait_for_stdout(client, out, [](std::string_view s) { return s.find("connected to desk (") != s.npos; },
                       timeout))
    return make_error("kiv-client did not connect: {}", out.out);
  std::smatch m;
  if (!std::regex_search(out.out, m, std::regex("DevTools endpoint: http://127\\.0\\.0\\.1:(\\d+) ")))
    return make_error("no endpoint in: {}", out.out);
  return ConnectedClient{std::move(client), static_cast<std::uint16_t>(std::stoi(m[1]))};
}

}  // namespace kiv::bench
