// `kiv-host run` follows its registry while it serves: the real host with
// Chromium and the relay, `kiv-host unpair` and saves of peers.json as `pair`
// makes them, and the client library in this process playing the clients.
#include "support/serve_helpers.hpp"

using namespace kiv::test::serve;

namespace {

// `kiv-host run` whose log shows each stream's end.
std::unique_ptr<Process> start_host_showing_streams(const HostConfig& config, const fs::path& profile) {
  return Process::start(KIV_HOST_BIN,
                        {.args = {"run", "--headless", "--browser", kChromium, "--profile", profile.string()},
                         .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()},
                                     {"KIV_LOG", "info,kiv_host::session=debug"}}});
}

kiv::test::ProcessResult unpair(const HostConfig& config, const std::string& name) {
  return kiv::test::run_process(KIV_HOST_BIN,
                                {.args = {"unpair", name}, .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}}});
}

// What `pair` leaves behind: the registry replaced whole with these clients.
void save_registry(const HostConfig& config, const std::string& relay_url, const std::vector<ClientIdentity>& clients) {
  std::vector<Peer> peers;
  for (const auto& c : clients) peers.push_back({c.name, relay_url, c.routing_id, encode_key(c.keys.public_key)});
  ASSERT_TRUE(save_peers(config.dir.path, peers));
}

// A client that the host does not serve waits on the relay for a host that
// never comes; it gives up after a short idle limit (it sends no pings that
// the relay would answer meanwhile).
const TunnelTimings kGiveUpSoon{.keepalive = 600s, .idle_limit = 3s};

}  // namespace

// Unpairing a client while it is served ends its session (relay connection
// and the streams to the browser) and it is not served again, while the
// other client goes on undisturbed.
TEST(RegistryFollowTest, UnpairEndsThatClientsSessionOnly) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "iiiiiiiiiiiiiiiiiiiiiiiiii"};
  ClientIdentity tablet{"tablet", "jjjjjjjjjjjjjjjjjjjjjjjjjj"};
  HostConfig config(relay_url(relay), {laptop, tablet});
  TempDir profile;
  auto host = start_host_showing_streams(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 2 client(s)\n")) << host->stderr_text();

  ClientRuntime rt;
  auto on_laptop = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  auto on_tablet = connect(rt, relay_url(relay), tablet, config.identity.public_key);
  ASSERT_TRUE(on_laptop.has_value()) << on_laptop.error().chain();
  ASSERT_TRUE(on_tablet.has_value()) << on_tablet.error().chain();
  rt.run(expect_browser_answers(*on_laptop, 1));
  rt.run(expect_browser_answers(*on_tablet, 1));

  auto forgotten = unpair(config, "laptop");
  ASSERT_EQ(forgotten.exit_code, 0) << forgotten.err;
  ASSERT_TRUE(stdout_has(*host, "client laptop unpaired\n")) << host->stdout_text() << host->stderr_text();
  EXPECT_FALSE(until_session_ends(rt, *on_laptop));
  EXPECT_TRUE(stdout_has(*host, "client laptop disconnected\n"));
  EXPECT_TRUE(stderr_has(*host, "stream closed peer=laptop stream=1"));

  // Not served again: its channel has no host any more.
  auto again = connect(rt, relay_url(relay), laptop, config.identity.public_key, kGiveUpSoon);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().chain().find("idle"), std::string::npos) << again.error().chain();
  EXPECT_EQ(count_of(host->stdout_text(), "client laptop connected\n"), 1u);

  // The tablet's session was left as it was.
  rt.run(expect_browser_answers(*on_tablet, 2));
  EXPECT_EQ(count_of(host->stdout_text(), "client tablet connected\n"), 1u);
  EXPECT_EQ(host->stdout_text().find("client tablet disconnected"), std::string::npos);
}

// A client paired again under the same name with another key is another
// client: the old key's session ends and is refused from then on, the new
// key is served. A half-written registry changes nothing. A registry emptied
// while serving keeps the browser up, and a client paired then is served
// without a restart.
TEST(RegistryFollowTest, ChangesOfTheRegistryTakeEffectWhileServing) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "kkkkkkkkkkkkkkkkkkkkkkkkkk"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profile;
  const auto dir = profile.path / "p";
  auto host = start_host(config, dir);
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  ClientRuntime rt;
  auto old_key = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(old_key.has_value()) << old_key.error().chain();

  ClientIdentity repaired{"laptop", laptop.routing_id};  // fresh keys
  ASSERT_NO_FATAL_FAILURE(save_registry(config, relay_url(relay), {repaired}));
  ASSERT_TRUE(stdout_has(*host, "client laptop paired; serving\n")) << host->stdout_text();
  EXPECT_LT(host->stdout_text().find("client laptop unpaired\n"), host->stdout_text().find("paired; serving"));
  EXPECT_FALSE(until_session_ends(rt, *old_key));
  // The handshake of the old key fails; the host sends nothing back, and the
  // client gives up after its handshake limit.
  auto refused = connect(rt, relay_url(relay), laptop, config.identity.public_key, TunnelTimings{20s, 60s, 5s});
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(stderr_has(*host, "session rejected: peer key mismatch"));
  auto new_key = connect(rt, relay_url(relay), repaired, config.identity.public_key);
  ASSERT_TRUE(new_key.has_value()) << new_key.error().chain();
  rt.run(expect_browser_answers(*new_key, 1));

  // Half-way through a hand edit: one warning, and the session goes on.
  kiv::test::spill(config.dir.path / "peers.json", "[\n  {\n    \"name\": \"laptop\",");
  ASSERT_TRUE(stderr_has(*host, "registry not reloaded, going on with the peers read before: parse "));
  rt.run(expect_browser_answers(*new_key, 2));

  ASSERT_NO_FATAL_FAILURE(save_registry(config, relay_url(relay), {}));
  ASSERT_TRUE(stdout_count_reaches(*host, "client laptop unpaired\n", 2)) << host->stdout_text();
  EXPECT_FALSE(until_session_ends(rt, *new_key));
  EXPECT_FALSE(host->wait(0ms).has_value()) << "run ended with an empty registry: " << host->stderr_text();
  EXPECT_FALSE(browser_processes(dir, host->pid()).empty());

  ClientIdentity phone{"phone", "llllllllllllllllllllllllll"};
  ASSERT_NO_FATAL_FAILURE(save_registry(config, relay_url(relay), {phone}));
  ASSERT_TRUE(stdout_has(*host, "client phone paired; serving\n")) << host->stdout_text();
  auto on_phone = connect(rt, relay_url(relay), phone, config.identity.public_key);
  ASSERT_TRUE(on_phone.has_value()) << on_phone.error().chain();
  rt.run(expect_browser_answers(*on_phone, 1));
  EXPECT_TRUE(stdout_has(*host, "client phone connected\n"));
  EXPECT_EQ(count_of(host->stderr_text(), "registry not reloaded"), 1u);
}
