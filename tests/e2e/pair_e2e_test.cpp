// Pairing end to end with the real programs: kiv-relay on loopback,
// `kiv-host pair` showing a code, `kiv-client pair` typing it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/pair_helpers.hpp"
#include "support/process.hpp"
#include "support/scripted_relay.hpp"
#include "support/relay_fixture.hpp"

using kiv::test::Process;
using kiv::test::ProcessResult;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kiv::test;

namespace {

// Checks a finished pairing from both ends: exit codes, console text, then the two state files
// against each other. The client has already run to its end when this is called; the host is
// waited for here, so callers must not expect its files to be complete earlier. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expect_paired(Pairing& p, const ProcessResult& client, const std::string& relay_url) {
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out, "paired with desk\n");
  ASSERT_EQ(p.wait_host(), 0) << p.host->stderr_text();
  EXPECT_EQ(p.host->stdout_text(), "Pairing code: " + p.code + "  (valid 10 min)\npaired with laptop\n");

  // Both programs have exited by now, so neither file can still be in the middle of a write.
  auto peers = json::parse(slurp(p.host_dir / "peers.json"));
  auto hosts = json::parse(slurp(p.client_dir / "hosts.json"));
  // A client directory holds exactly this one host, while the host may already know other peers.
  // The new peer is therefore taken from the end of its list, where a fresh pairing is put.
  ASSERT_EQ(hosts.size(), 1u);
  const auto& peer = peers.back();
  const auto& host = hosts.back();
  EXPECT_EQ(peer["name"], "laptop");
  EXPECT_EQ(host["name"], "desk");
  EXPECT_EQ(peer["relay_url"], relay_url);
  EXPECT_EQ(host["relay_url"], relay_url);
  EXPECT_EQ(peer["routing_id"], host["routing_id"]);
  // regex_match covers the whole string: exactly 26 characters of lower-case base32, the form the
  // relay accepts in a channel path.
  EXPECT_TRUE(std::regex_match(peer["routing_id"].get<std::string>(), std::regex("[a-z2-7]{26}")));
  // The keys are compared crosswise: each side must have stored the public key that belongs to the
  // other side's directory.
  EXPECT_EQ(peer["peer_pub"], public_key_of(p.client_dir));
  EXPECT_EQ(host["host_pub"], public_key_of(p.host_dir));
  p.expect_code_kept_secret(client.err);
}

}  // namespace

TEST(PairE2eTest, RelayFailuresEndThePairing) {
  {
    // A refused nameplate ends the host before any code is shown.
    kiv::test::ScriptedRelay relay({.nameplate_status = 503});
    Pairing p;
    // No code ever appears, so start_host reports false; the exit status is still collected by
    // wait_host.
    EXPECT_FALSE(p.start_host(relay.url()));
    EXPECT_EQ(p.wait_host(), 1);
    EXPECT_EQ(p.host->stdout_text(), "");
    EXPECT_NE(p.host->stderr_text().find("error: relay refused nameplate request: HTTP 503\n"), std::string::npos);
  }
  {
    // The relay closes the pairing socket: both sides report it.
    kiv::test::ScriptedRelay relay({});
    Pairing p;
    ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
    // A broken connection ends the host with 1, which keeps it apart from the 2 it returns for a
    // wrong code.
    EXPECT_EQ(p.wait_host(), 1);
    EXPECT_NE(p.host->stderr_text().find("error: pairing receive: connection closed: "), std::string::npos)
        << p.host->stderr_text();
    // The host is gone by now and this code is made up. That does not matter, because the socket
    // is closed before any words could be compared.
    auto client = p.run_client(relay.url(), "5-acid-acorn-zoom");
    EXPECT_EQ(client.exit_code, 1);
    // Debug logging is on, so the error is the last line rather than the only one.
    EXPECT_NE(client.err.find("\nerror: pairing receive: connection closed: "), std::string::npos) << client.err;
    EXPECT_FALSE(fs::exists(p.host_dir / "peers.json"));
    EXPECT_FALSE(fs::exists(p.client_dir / "hosts.json"));
  }
}

// The relay's nameplate and close reason are its own text: the console shows
// their control characters escaped.
TEST(PairE2eTest, RelayTextIsShownEscaped) {
  // Looks for raw ESC, BEL and carriage return. Newline is left out because ordinary output lines
  // end with it.
  auto expect_no_controls = [](const std::string& text) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
  };
  {
    kiv::test::ScriptedRelay relay({.nameplate_body = R"({"nameplate":"5\u001b]0;x\u0007"})"});
    Pairing p;
    ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
    EXPECT_EQ(p.wait_host(), 1);
    EXPECT_TRUE(p.host->stdout_text().starts_with("Pairing code: 5\\u{1b}]0;x\\u{7}-")) << p.host->stdout_text();
    expect_no_controls(p.host->stdout_text());
    expect_no_controls(p.host->stderr_text());
  }
  {
    namespace websocket = boost::beast::websocket;
    // 4000 lies in the range WebSocket leaves to applications and has no enumerator, hence the
    // cast. Printed raw, the CR LF in the reason would start a new line that reads like an error
    // of the program itself; escaped, the whole reason stays on one line.
    kiv::test::ScriptedRelay relay(
        {.pairing_close = {static_cast<websocket::close_code>(4000), "bye\x1b[2J\r\nerror: forged"}});
    Pairing p;
    ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
    EXPECT_EQ(p.wait_host(), 1);
    EXPECT_TRUE(p.host->stderr_text().ends_with(
        "error: pairing receive: connection closed: code 4000 (bye\\u{1b}[2J\\r\\nerror: forged)\n"))
        << p.host->stderr_text();
    expect_no_controls(p.host->stderr_text());
  }
}

TEST(PairE2eTest, HostAndClientPairThroughTheRelay) {
  auto relay = start_relay();
  Pairing p;
  // A client of the same name paired before is replaced and moves to the end.
  spill(p.host_dir / "peers.json",
        R"([{"name":"laptop","relay_url":"u","routing_id":"r","peer_pub":"k"},
            {"name":"phone","relay_url":"u","routing_id":"r","peer_pub":"k"}])");
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  auto client = p.run_client(relay.url(), p.code);
  // This waits for the host to exit, so the peer list read next is the final one.
  expect_paired(p, client, relay.url());
  auto peers = json::parse(slurp(p.host_dir / "peers.json"));
  // Two entries, not three: the old "laptop" is dropped, "phone" moves from index 1 to 0, and the
  // new "laptop" is appended at 1.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]["name"], "phone");
  EXPECT_EQ(peers[1]["name"], "laptop");

  auto listed = kiv::test::run_process(KIV_CLIENT_BIN, {.args = {"hosts"}, .set_env = {{"KIV_CLIENT_DIR", p.client_dir}}});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_TRUE(listed.out.starts_with("desk\t" + relay.url() + "\t")) << listed.out;
}

// A name is whatever the other side announced: stored as sent, shown escaped.
// The state written is the owner's alone.
TEST(PairE2eTest, AnnouncedNameIsStoredRawAndShownEscaped) {
  auto relay = start_relay();
  Pairing p;
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  // The client refuses such a --name; another program could announce it.
  auto client = kiv::test::run_process(
      KIV_CLIENT_BIN, {.args = {"pair", "--relay", relay.url(), "--test-raw-name", "lap\x1b[2Jtop", p.code},
                       .set_env = p.env("KIV_CLIENT_DIR", p.client_dir),
                       .timeout = 60s});
  EXPECT_EQ(client.exit_code, 0) << client.err;
  ASSERT_EQ(p.wait_host(), 0) << p.host->stderr_text();
  // The leading newline in the expected text pins the start of the line, so nothing can precede
  // "paired with". expect_paired does not fit here, as it expects the name "laptop".
  EXPECT_TRUE(p.host->stdout_text().ends_with("\npaired with lap\\u{1b}[2Jtop\n")) << p.host->stdout_text();
  // Parsing undoes JSON's own escaping, so this compares the real ESC byte.
  EXPECT_EQ(json::parse(slurp(p.host_dir / "peers.json"))[0]["name"], "lap\x1b[2Jtop");

  auto listed = kiv::test::run_process(KIV_HOST_BIN, {.args = {"peers"}, .set_env = {{"KIV_CONFIG_DIR", p.host_dir}}});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("lap\\u{1b}[2Jtop\t")) << listed.out;

  // Equality, not a mask: directories must be exactly 0700 and files exactly 0600, so one extra
  // group or other bit fails.
  for (const fs::path& dir : {p.host_dir, p.client_dir}) EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  for (const fs::path& file : {p.host_dir / "peers.json", p.host_dir / "identity.json", p.client_dir / "hosts.json",
                               p.client_dir / "identity.json"})
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
}

TEST(PairE2eTest, WrongWordFailsOnBothSidesAndStoresNothing) {
  auto relay = start_relay();
  Pairing p;
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  // The host can only report a wrong code if the two sides met, so the altered code still has to
  // lead to this host's pairing.
  auto client = p.run_client(relay.url(), with_word_changed(p.code));
  // The host keeps its status 2; the client says what to do, as a failure (1).
  EXPECT_EQ(client.exit_code, 1);
  EXPECT_TRUE(client.err.ends_with(
      "\nerror: the code does not match the one the host shows: check its words, or ask for a new one\n"))
      << client.err;
  EXPECT_EQ(p.wait_host(), 2);
  EXPECT_NE(p.host->stderr_text().find("error: pairing failed: wrong code or tampered exchange\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.host_dir / "peers.json"));
  EXPECT_FALSE(fs::exists(p.client_dir / "hosts.json"));
  p.expect_code_kept_secret(client.err);
}

TEST(PairE2eTest, PairsOverTls) {
  auto relay = start_relay(true);
  Pairing p;
  // Set before start_host, because a process receives its environment when it starts. The relay's
  // certificate is checked against this test CA.
  p.extra_env["SSL_CERT_FILE"] = std::string(KIV_TEST_DATA) + "/tls/ca.pem";
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  // Guards the test itself: over plain HTTP the pairing would succeed too and prove nothing about
  // TLS.
  ASSERT_TRUE(relay.url().starts_with("https://"));
  auto client = p.run_client(relay.url(), p.code);
  expect_paired(p, client, relay.url());
}

TEST(PairE2eTest, PairsThroughAnHttpConnectProxy) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto relay = start_relay(true);
  // Declared before the proxy, so it is destroyed after it and the directory outlives the proxy
  // object using it.
  TempDir proxy_dir;
  auto proxy = start_tinyproxy(proxy_dir.path, relay.url());
  ASSERT_TRUE(proxy.has_value()) << "tinyproxy did not start";

  Pairing p;
  p.extra_env["SSL_CERT_FILE"] = std::string(KIV_TEST_DATA) + "/tls/ca.pem";
  // HTTPS_PROXY applies to https addresses, which is why the relay above is started with TLS.
  p.extra_env["HTTPS_PROXY"] = "127.0.0.1:" + std::to_string(proxy->port);
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  auto client = p.run_client(relay.url(), p.code);
  expect_paired(p, client, relay.url());
  // Both programs went through the proxy: it saw their CONNECT requests.
  std::string proxy_log = proxy->log();
  // A direct connection would pair just as well, so only the log shows that the proxy was used.
  EXPECT_NE(proxy_log.find("CONNECT"), std::string::npos) << proxy_log;
}
