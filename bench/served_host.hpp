#pragma once
// The real kiv-relay and a real `kiv-host run` serving one paired client, as
// children of a benchmark, in a scratch directory of their own: pairing is
// skipped (identity.json and peers.json are written directly). Leaving stops
// both politely (the host stops its browser on SIGINT, while a kill would
// leave the browser running) and removes the directory.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "crypto/keycodec.hpp"
#include "pairing/identity.hpp"
#include "pairing/peers.hpp"
#include "relay_child.hpp"
#include "session/client_streams.hpp"

namespace kiv::bench {

struct ServedHost {
  std::filesystem::path dir;
  ListeningChild relay;
  ChildProcess host;
  ChildOutput host_output;  // what the host has written so far (both streams are piped)
  HostTarget target;        // what the client needs to reach the host

  ServedHost() = default;
  ServedHost(const ServedHost&) = delete;
  ServedHost& operator=(const ServedHost&) = delete;
  ~ServedHost() {
    using namespace std::chrono_literals;
    if (host.pid > 0) (void)stop_child(host, SIGINT, 60s);
    if (relay.process.pid > 0) (void)stop_child(relay.process, SIGINT, 60s);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Starts the relay, then `host_bin run --headless --browser BROWSER` on a
// profile in the scratch directory, paired with one client named `name`,
// and waits until it serves. Both log at `log_level`.
inline Result<std::unique_ptr<ServedHost>> serve_one_client(const std::string& host_bin, const std::string& browser,
                                                            const std::string& name, std::string_view routing_id,
                                                            const std::string& log_level) {
  using namespace std::chrono_literals;
  auto served = std::make_unique<ServedHost>();
  std::string tmpl = (std::filesystem::temp_directory_path() / ("kiv-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return make_error("mkdtemp failed");
  served->dir = tmpl;
  const auto config = served->dir / "host";

  auto relay = start_relay({.set_env = {{"KIV_LOG", log_level}}, .err = ChildStream::pipe}, 30s);
  if (!relay) return wrap(std::move(relay).error(), "relay did not start");
  served->relay = std::move(*relay);
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(served->relay.port);

  auto host_identity = load_or_create_identity(config);
  auto client_keys = generate_keypair();
  if (!host_identity || !client_keys) return make_error("key setup failed");
  KIV_CHECK(save_peers(config, {Peer{name, relay_url, std::string(routing_id), encode_key(client_keys->public_key)}}));
  served->target = {relay_url, std::string(routing_id), client_keys->private_key, host_identity->public_key,
                    std::nullopt};

  auto host = spawn_child(host_bin, {.args = {"run", "--headless", "--browser", browser, "--profile",
                                              (served->dir / "profile").string()},
                                     .set_env = {{"KIV_CONFIG_DIR", config.string()}, {"KIV_LOG", log_level}},
                                     .out = ChildStream::pipe,
                                     .err = ChildStream::pipe});
  if (!host) return wrap(std::move(host).error(), "host did not start");
  served->host = std::move(*host);
  if (!wait_for_stdout(served->host, served->host_output,
                       [](std::string_view out) { return out.find("serving 1 client(s)\n") != out.npos; }, 120s))
    return make_error("host did not start: {}", served->host_output.err);
  return served;
}

}  // namespace kiv::bench
