// What a new user meets: the command-line conventions of kiv-client and
// kiv-relay, the hints printed for a person at a terminal, the sentences for
// mistyped codes, and `connect` announcing its endpoint only once the host is
// there. kiv-host's own output is fixed; its terminal hints go to stderr.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/pair_helpers.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

using json = nlohmann::json;
using namespace kiv::test;

namespace {

// The default directory does not exist, so a command run without `dir` finds no pairings; tests
// that need stored ones pass their own. Both directory variables get the same path, which lets one
// helper serve whichever program is named. A run still going after 60 seconds hits the timeout.
ProcessResult run(const std::string& program, std::vector<std::string> args, const fs::path& dir = "/nonexistent/kiv") {
  return run_process(program, {.args = std::move(args),
                               .set_env = {{"KIV_CLIENT_DIR", dir.string()},
                                           {"KIV_CONFIG_DIR", dir.string()},
                                           {"KIV_LOG", "error"}},
                               .timeout = 60s});
}

// Sends one blocking GET on a fresh connection and returns the numeric status. The Asio and Beast
// calls are the overloads without an error code, so a refused connection or a cut response throws
// and fails the calling test instead of returning a made-up status. It sets no timeout: a server
// that accepts and stays silent would block the test.
unsigned http_status(unsigned short port, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.result_int();
}

}  // namespace

// Failures are "error: " and one line with status 1; usage errors status 2;
// help and version on standard output.
TEST(FirstContactTest, ClientAndRelayFollowTheCommandLineConventions) {
  // `out_has` and `err_has` are substrings, not whole outputs. An empty one is found at position 0
  // of whatever was printed, so "" means "not checked" rather than "must print nothing".
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  } cases[] = {
      {KIV_RELAY_BIN, {"--max-connections", "0"}, 2, "", "error: --max-connections: must be a whole number, 1 or more\n"},
      {KIV_RELAY_BIN, {"--idle-timeout", "x"}, 2, "", "error: --idle-timeout: "},
      {KIV_RELAY_BIN, {"--threads", "0"}, 2, "", "error: --threads: "},
      {KIV_RELAY_BIN, {"--listen", "nowhere"}, 2, "", "error: --listen: invalid listen address"},
      {KIV_RELAY_BIN, {"--trusted-proxy", "x\x1b"}, 2, "", "error: --trusted-proxy: not an IP address: x\\u{1b}\n"},
      {KIV_RELAY_BIN, {"--tls-cert", "a.pem"}, 2, "", "error: --tls-cert requires --tls-key"},
      {KIV_RELAY_BIN, {"serve"}, 2, "", "error: "},
      {KIV_RELAY_BIN, {"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key", "--listen", "127.0.0.1:0"},
       1, "", "error: "},
      {KIV_RELAY_BIN, {"help"}, 0, "Usage: kiv-relay [OPTIONS]", ""},
      {KIV_RELAY_BIN, {"--version"}, 0, "kiv-relay 0.1.0\n", ""},
      {KIV_CLIENT_BIN, {"help", "pair"}, 0, "Usage: kiv-client pair --relay RELAY [OPTIONS] CODE...", ""},
      {KIV_CLIENT_BIN, {"help", "connect"}, 0, "default: 127.0.0.1:9222", ""},
      {KIV_CLIENT_BIN, {"--version"}, 0, "kiv-client 0.1.0\n", ""},
      {KIV_CLIENT_BIN, {"pair", "--relay", "http://127.0.0.1:9", "18"}, 2, "",
       "error: invalid pairing code: type the whole code the host shows, its number and words, like 71-lemon-otter-tulip\n"},
      {KIV_CLIENT_BIN, {"pair", "--relay", "http://127.0.0.1:9", "--name", "a\tb", "7-acid"}, 2, "",
       "error: --name: must not contain tabs, line breaks or other control characters\n"},
      {KIV_HOST_BIN, {"pair", "--relay", "http://127.0.0.1:9", "--name", "line\nbreak"}, 2, "",
       "error: --name: must not contain tabs"},
      {KIV_CLIENT_BIN, {"unpair", "ghost"}, 1, "", "error: no host named \"ghost\" (no hosts are paired)\n"},
      {KIV_CLIENT_BIN, {"connect", "--listen", "not-an-address"}, 1, "", "error: "},
  };
  for (const auto& c : cases) {
    // The label is the program's base name and its first argument, such as "kiv-relay --threads",
    // so a failure can be told apart from the other rows. It reads `args[0]`, so a row needs at
    // least one argument.
    const std::string what = c.program.substr(c.program.rfind('/') + 1) + " " + c.args[0];
    auto r = run(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.status) << what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << "\n" << r.err;
    // The count of line breaks holds status 1 failures to a single line. Usage errors, status 2,
    // are left out and may print more.
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    }
  }
}

TEST(FirstContactTest, RelayNamesTheUrlToUse) {
  auto relay = Process::start(KIV_RELAY_BIN, {.args = {"--listen", "127.0.0.1:0"}});
  // Waits for the second line break, because the match below needs both lines and a read after the
  // first would see half the output.
  ASSERT_TRUE(relay->wait_for_stdout([](std::string_view out) { return std::count(out.begin(), out.end(), '\n') >= 2; }));
  std::smatch m;
  // The match results hold iterators into this string, so it has to be a named variable that
  // outlives `m`.
  const std::string out = relay->stdout_text();
  ASSERT_TRUE(std::regex_match(out, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\nrelay ready: use --relay "
                                                  "http://127\\.0\\.0\\.1:(\\d+)\n")))
      << out;
  // Port 0 leaves the choice to the system, so the number cannot be known beforehand; what is
  // checked is that the suggested URL carries the port really listened on.
  EXPECT_EQ(m[1], m[2]);
}

// A code typed with spaces pairs; a code whose nameplate the relay does not
// hold fails at once with a sentence that shows the nameplate only.
TEST(FirstContactTest, TypedCodesAndRefusedNameplates) {
  auto relay = start_relay();
  Pairing p;
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  // Splits at the first dash only: 71-lemon-otter-tulip gives the nameplate "71" and the words
  // "lemon-otter-tulip".
  const std::string nameplate = p.code.substr(0, p.code.find('-'));
  const std::string words = p.code.substr(p.code.find('-') + 1);

  // Any nameplate but the one this host was issued will do: 999, or 998 if the host happened to
  // get 999.
  std::string unknown = nameplate == "999" ? "998" : "999";
  auto refused = p.run_client(relay.url(), unknown + " " + words);
  EXPECT_EQ(refused.exit_code, 1);
  // The leading line break in the expected text requires the error to start a line of its own,
  // after whatever progress output came before it.
  EXPECT_TRUE(refused.err.ends_with("\nerror: no pairing code " + unknown + "-… is waiting on " + relay.url() +
                                    ": check it, or ask for a new one\n"))
      << refused.err;
  // The words are the part of the code that must not be echoed, so they may not turn up anywhere
  // in standard error.
  EXPECT_EQ(refused.err.find(words), std::string::npos);

  // The host is still waiting, since the refused attempt named another nameplate. The same code
  // now goes in as "  71 lemon otter tulip ", which covers inner spaces as well as leading and
  // trailing ones.
  std::string spaced = p.code;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  auto paired = p.run_client(relay.url(), "  " + spaced + " ");
  EXPECT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_EQ(paired.out, "paired with desk\n");
  EXPECT_EQ(p.wait_host(), 0) << p.host->stderr_text();
}

// The host's standard output stays as scripts know it; on a terminal its
// standard error also says what to type on the client and what comes next,
// and both sides show the same two key fingerprints.
TEST(FirstContactTest, TerminalHintsOnBothSides) {
  auto relay = start_relay();
  Pairing p;
  // Only standard error is on the terminal here, so hints collect in `terminal` while standard
  // output stays apart in `piped`.
  auto host = PtyProcess::start(KIV_HOST_BIN, {"pair", "--relay", relay.url(), "--name", "desk"},
                                {{"KIV_CONFIG_DIR", p.host_dir.string()}, {"KIV_LOG", "error"}},
                                {.err_on_terminal = true});
  std::string shown_relay, code;
  // The pattern ends in a line break so that a code which has only partly arrived is not taken.
  // Both values are copied out of the match because `m` ends with the call.
  ASSERT_TRUE(host->wait_for([&](const PtyProcess::Seen& s) {
    std::smatch m;
    if (!std::regex_search(s.terminal, m, std::regex("\n  kiv-client pair --relay (\\S+) (\\S+)\n"))) return false;
    shown_relay = m[1];
    code = m[2];
    return true;
  })) << host->seen().terminal;
  EXPECT_EQ(shown_relay, relay.url());
  EXPECT_EQ(host->seen().piped, "Pairing code: " + code + "  (valid 10 min)\n");

  auto client = PtyProcess::start(KIV_CLIENT_BIN, {"pair", "--relay", relay.url(), "--name", "laptop", code},
                                  {{"KIV_CLIENT_DIR", p.client_dir.string()}, {"KIV_LOG", "error"}},
                                  {.err_on_terminal = true});
  EXPECT_EQ(client->wait_exit(), 0) << client->seen().terminal;
  EXPECT_EQ(host->wait_exit(), 0) << host->seen().terminal;
  // Compared whole, so a hint that strayed into standard output would fail here.
  EXPECT_EQ(host->seen().piped, "Pairing code: " + code + "  (valid 10 min)\npaired with laptop\n");
  EXPECT_EQ(client->seen().piped, "paired with desk\n");
  EXPECT_NE(client->seen().terminal.find("waiting for the host…\n"), std::string::npos) << client->seen().terminal;
  EXPECT_NE(host->seen().terminal.find("\nnext: kiv-host run"), std::string::npos) << host->seen().terminal;
  EXPECT_NE(client->seen().terminal.find("\nnext: kiv-client connect desk\n"), std::string::npos);

  // Fourteen characters are three groups of four hex digits and two dashes. The host/client
  // alternative does not capture, so on both sides group 1 is the machine's own fingerprint and
  // group 2 the other's.
  const std::regex fingerprints("key fingerprints: this machine ([0-9a-f-]{14}), the (?:host|client) ([0-9a-f-]{14})");
  std::smatch h, c;
  ASSERT_TRUE(std::regex_search(host->seen().terminal, h, fingerprints)) << host->seen().terminal;
  ASSERT_TRUE(std::regex_search(client->seen().terminal, c, fingerprints)) << client->seen().terminal;
  // Compared crosswise: what one side calls its own, the other must show as its peer's. The last
  // check rules out both sides printing one and the same value, which would pass the first two.
  EXPECT_EQ(h[1], c[2]);
  EXPECT_EQ(h[2], c[1]);
  EXPECT_NE(h[1], h[2]);

  // The client's list shows the host's fingerprint: a table on a terminal.
  auto hosts = PtyProcess::start(KIV_CLIENT_BIN, {"hosts"}, {{"KIV_CLIENT_DIR", p.client_dir.string()}},
                                 {.out_on_terminal = true});
  EXPECT_EQ(hosts->wait_exit(), 0);
  EXPECT_TRUE(hosts->seen().terminal.starts_with("NAME  RELAY")) << hosts->seen().terminal;
  EXPECT_NE(hosts->seen().terminal.find(h[1].str() + "\n"), std::string::npos) << hosts->seen().terminal;
}

// Piped, the list is whole values between tabs; --json is for scripts. Pairing
// the same two machines again replaces the entries and says so.
TEST(FirstContactTest, ListsAndRepeatedPairings) {
  auto relay = start_relay();
  Pairing p;
  pair_for_connect(p, relay.url());
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  auto again = p.run_client(relay.url(), p.code, "laptop2");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  ASSERT_EQ(p.wait_host(), 0);
  EXPECT_NE(again.err.find("replaced the earlier host named desk\n"), std::string::npos) << again.err;
  // The host's standard error is a pipe here: no notes.
  EXPECT_EQ(p.host->stderr_text().find("replaced"), std::string::npos);
  // Same key, new name: one entry on each side.
  auto peers = json::parse(slurp(p.host_dir / "peers.json"));
  // The second pairing used the name "laptop2", so a registry that matched entries by name would
  // hold two here.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["name"], "laptop2");

  auto hosts = json::parse(slurp(p.client_dir / "hosts.json"));
  ASSERT_EQ(hosts.size(), 1u);
  const std::string routing = hosts[0]["routing_id"];
  auto piped = run(KIV_CLIENT_BIN, {"hosts"}, p.client_dir);
  EXPECT_EQ(piped.exit_code, 0);
  std::smatch m;
  // The whole output has to match, so this also proves there is a single row and no header line.
  ASSERT_TRUE(std::regex_match(piped.out, m, std::regex("desk\t(\\S+)\t([a-z2-7]{26})\t([0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4})\n")))
      << piped.out;
  EXPECT_EQ(m[1], relay.url());
  EXPECT_EQ(m[2], routing);

  auto listed = run(KIV_CLIENT_BIN, {"hosts", "--json"}, p.client_dir);
  EXPECT_EQ(listed.exit_code, 0);
  // Both sides are parsed before comparing, so key order and spacing do not matter. The
  // fingerprint comes from the piped list, which ties the two formats together.
  EXPECT_EQ(json::parse(listed.out),
            json::parse(R"([{"name":"desk","relay_url":")" + relay.url() + R"(","routing_id":")" + routing +
                        R"(","key_fingerprint":")" + m[3].str() + R"("}])"));

  // With a host paired, the error lists the known names, unlike the empty case in the conventions
  // test.
  auto unknown = run(KIV_CLIENT_BIN, {"unpair", "dsk"}, p.client_dir);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: no host named \"dsk\" (paired hosts: \"desk\")\n");
}

// Until the host is there the endpoint answers 503 and is not announced;
// then it is, once.
TEST(FirstContactTest, ConnectWaitsForTheHostBeforeAnnouncingTheEndpoint) {
  auto relay = start_relay();
  Pairing p;
  pair_for_connect(p, relay.url());
  // The port is chosen in advance because the client has not printed its address yet when the
  // endpoint is first probed.
  const unsigned short port = free_port();
  auto client = Process::start(KIV_CLIENT_BIN, {.args = {"connect", "--listen", std::to_string(port)},
                                                .set_env = {{"KIV_CLIENT_DIR", p.client_dir.string()}}});
  // Tests for equality, not a substring: had the endpoint been announced along with this line, the
  // wait would not succeed.
  ASSERT_TRUE(client->wait_for_stdout([](std::string_view out) { return out == "waiting for desk…\n"; }))
      << client->stdout_text() << client->stderr_text();
  EXPECT_EQ(http_status(port, "/json/version"), 503u);
  // Read again after the request, to show that probing the endpoint does not bring the
  // announcement forward.
  EXPECT_EQ(client->stdout_text(), "waiting for desk…\n");

  auto host = Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser",
                                                      std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh",
                                                      "--profile", (p.dir.path / "profile").string()},
                                            .set_env = {{"KIV_CONFIG_DIR", p.host_dir.string()}}});
  const std::string endpoint = "DevTools endpoint: http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(client->wait_for_stdout([&](std::string_view out) { return out.find(endpoint) != out.npos; }, 120s))
      << client->stdout_text() << client->stderr_text() << host->stderr_text();
  // Matches everything printed so far, so a repeated announcement or an extra line between the
  // three would fail.
  EXPECT_TRUE(std::regex_match(client->stdout_text(),
                               std::regex("waiting for desk…\nconnected to desk \\(.+\\)\n" + endpoint +
                                          " \\(ws://127\\.0\\.0\\.1:\\d+/devtools/browser/kiv\\)\n")))
      << client->stdout_text();
  EXPECT_EQ(http_status(port, "/json/version"), 200u);

  // The port is taken now: a second client is told how to pick another.
  auto second = run(KIV_CLIENT_BIN, {"connect", "--listen", ":" + std::to_string(port)}, p.client_dir);
  // The first client is still running and holds the port. Status 1 marks this as a failure at run
  // time, not a usage error, as the address itself is well formed.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("pick a free port with --listen PORT"), std::string::npos) << second.err;
}
