// `kiv-client connect` end to end: relay, `kiv-host run` with Chromium, and
// the client's local DevTools endpoint driven by a plain WebSocket client
// the way automation tools drive a browser.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/pair_helpers.hpp"
#include "support/process.hpp"

#include "support/relay_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace kiv::test;

namespace {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

HttpAnswer http_get(unsigned short port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<unsigned>(res.result_int()), res.body()};
}

// A DevTools conversation over one WebSocket: commands with ids, events skipped.
struct DevTools {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  int next_id = 1;

  DevTools(unsigned short port, const std::string& path) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  json call(const std::string& method, json params = json::object(), std::string session = "") {
    int id = next_id++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    ws.text(true);
    ws.write(asio::buffer(message.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      auto reply = json::parse(beast::buffers_to_string(buffer.data()));
      if (reply.value("id", -1) == id) return reply;
    }
  }
};

}  // namespace

TEST(ConnectE2eTest, StockDevToolsClientDrivesTheRemoteBrowser) {
  auto relay = start_relay();
  Pairing p;
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  auto paired = p.run_client(relay.url(), p.code);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  ASSERT_EQ(p.wait_host(), 0);

  auto host = Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser",
                                                      std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh",
                                                      "--profile", (p.dir.path / "profile").string()},
                                            .set_env = {{"KIV_CONFIG_DIR", p.host_dir.string()}}});
  auto client = Process::start(KIV_CLIENT_BIN, {.args = {"connect", "--listen", "127.0.0.1:0"},
                                                .set_env = {{"KIV_CLIENT_DIR", p.client_dir.string()}}});
  ASSERT_TRUE(client->wait_for_stdout([](std::string_view out) { return out.find("connected to desk (") != out.npos; },
                                      120s))
      << client->stdout_text() << client->stderr_text() << host->stderr_text();
  std::smatch m;
  std::string out = client->stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("DevTools endpoint: http://127\\.0\\.0\\.1:(\\d+) \\(ws://127\\.0\\.0\\.1:\\1/devtools/browser/kiv\\)\n")))
      << out;
  auto port = static_cast<unsigned short>(std::stoi(m[1]));

  auto version = http_get(port, "/json/version");
  ASSERT_EQ(version.status, 200u) << version.body;
  auto version_json = json::parse(version.body);
  EXPECT_EQ(version_json["webSocketDebuggerUrl"], "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/kiv");
  EXPECT_NE(out.find("connected to desk (" + version_json["Browser"].get<std::string>() + ")\n"), std::string::npos);

  {
    DevTools devtools(port, "/devtools/browser/kiv");
    auto browser = devtools.call("Browser.getVersion");
    EXPECT_EQ(browser["result"]["product"], version_json["Browser"]);
    auto created = devtools.call("Target.createTarget", {{"url", "about:blank"}});
    std::string target = created["result"]["targetId"];
    auto attached = devtools.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    std::string session = attached["result"]["sessionId"];
    auto evaluated = devtools.call("Runtime.evaluate", {{"expression", "6 * 7"}}, session);
    EXPECT_EQ(evaluated["result"]["result"]["value"], 42) << evaluated.dump();
    // A large message both ways: many DATA frames per message.
    std::string big(300000, 'x');
    auto echoed = devtools.call("Runtime.evaluate", {{"expression", "'" + big + "'.length"}}, session);
    EXPECT_EQ(echoed["result"]["result"]["value"], 300000);
    auto back = devtools.call("Runtime.evaluate", {{"expression", "'y'.repeat(200000)"}}, session);
    EXPECT_EQ(back["result"]["result"]["value"].get<std::string>().size(), 200000u);

    auto list = json::parse(http_get(port, "/json/list").body);
    bool listed = false;
    for (const auto& t : list)
      listed |= t["id"] == target && t["webSocketDebuggerUrl"] == "ws://127.0.0.1:" + std::to_string(port) +
                                                                      "/devtools/page/" + target;
    EXPECT_TRUE(listed) << list.dump();

    // A page endpoint from the list works like the browser's own page endpoints.
    DevTools page(port, "/devtools/page/" + target);
    auto on_page = page.call("Runtime.evaluate", {{"expression", "document.URL"}});
    EXPECT_EQ(on_page["result"]["result"]["value"], "about:blank") << on_page.dump();
    EXPECT_FALSE(on_page.contains("sessionId"));
  }

  // The host goes away: the client says so and the endpoint reports it.
  host->signal(SIGINT);
  ASSERT_TRUE(client->wait_for_stdout([](std::string_view o) { return o.find("disconnected\n") != o.npos; }, 120s))
      << client->stdout_text() << client->stderr_text();
  auto down = http_get(port, "/json/version");
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(json::parse(down.body)["error"], "not connected to the host");
  EXPECT_EQ(http_get(port, "/json/list").body, "[]");
  client->signal(SIGINT);
  auto status = client->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

namespace {

std::unique_ptr<Process> start_run(const Pairing& p, std::map<std::string, std::string> env = {}) {
  env["KIV_CONFIG_DIR"] = p.host_dir.string();
  return Process::start(KIV_HOST_BIN, {.args = {"run", "--headless", "--browser",
                                               std::string(KIV_SOURCE_DIR) + "/tests/chromium-wrapper.sh",
                                               "--profile", (p.dir.path / "profile").string()},
                                      .set_env = env});
}

}  // namespace

// The client process dies while a multi-megabyte message is on its way to
// the browser: the host drops that session and serves the next client.
TEST(ConnectE2eTest, ClientKilledMidMessageLeavesTheHostServing) {
  auto relay = start_relay();
  Pairing p;
  pair_for_connect(p, relay.url());
  auto host = start_run(p);
  auto client = start_connect(p);
  auto port = endpoint_port(*client);
  ASSERT_TRUE(port) << client->stdout_text() << client->stderr_text() << host->stderr_text();
  {
    DevTools devtools(*port, "/devtools/browser/kiv");
    ASSERT_EQ(devtools.call("Browser.getVersion")["result"].contains("product"), true);
    json big = {{"id", 99}, {"method", "Browser.getVersion"}, {"params", {{"pad", std::string(8 << 20, 'p')}}}};
    devtools.ws.text(true);
    devtools.ws.write(asio::buffer(big.dump()));
    client->signal(SIGKILL);
    client->wait(30s);
  }
  ASSERT_TRUE(host->wait_for_stdout([](std::string_view o) { return o.find("client laptop disconnected\n") != o.npos; },
                                    120s))
      << host->stdout_text() << host->stderr_text();

  auto again = start_connect(p);
  auto new_port = endpoint_port(*again);
  ASSERT_TRUE(new_port) << again->stdout_text() << again->stderr_text() << host->stderr_text();
  DevTools devtools(*new_port, "/devtools/browser/kiv");
  EXPECT_TRUE(devtools.call("Browser.getVersion")["result"].contains("product"));
  EXPECT_FALSE(host->wait(0ms).has_value()) << host->stderr_text();
}

// A whole pair + run + connect session through a proxy that wants a
// password, everything logged at debug level: the pairing code, the private
// keys and the proxy password (plain or encoded) appear in no output.
TEST(ConnectE2eTest, SecretsStayOutOfDebugLogs) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto relay = start_relay();
  TempDir proxy_dir;
  auto proxy = start_tinyproxy(proxy_dir.path, relay.url(), "kivuser pr0xy-s3cret");
  ASSERT_TRUE(proxy.has_value()) << "tinyproxy did not start";
  const std::string proxy_url = "http://kivuser:pr0xy-s3cret@127.0.0.1:" + std::to_string(proxy->port);

  Pairing p;  // pairs at debug level
  p.extra_env["HTTPS_PROXY"] = proxy_url;
  ASSERT_TRUE(p.start_host(relay.url())) << p.host->stderr_text();
  auto paired = p.run_client(relay.url(), p.code);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  ASSERT_EQ(p.wait_host(), 0) << p.host->stderr_text();

  const std::map<std::string, std::string> env = {{"KIV_LOG", "debug"}, {"HTTPS_PROXY", proxy_url}};
  auto host = start_run(p, env);
  auto client = start_connect(p, env);
  auto port = endpoint_port(*client);
  ASSERT_TRUE(port) << client->stdout_text() << client->stderr_text() << host->stderr_text();
  {
    DevTools devtools(*port, "/devtools/browser/kiv");
    EXPECT_TRUE(devtools.call("Browser.getVersion")["result"].contains("product"));
    EXPECT_EQ(http_get(*port, "/json/version").status, 200u);
  }
  host->signal(SIGINT);
  client->signal(SIGINT);
  ASSERT_TRUE(host->wait(60s));
  ASSERT_TRUE(client->wait(60s));
  EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos) << "the proxy was not used";
  EXPECT_NE(host->stderr_text().find(" DEBUG "), std::string::npos) << "debug logging was not on";

  auto private_key = [](const fs::path& dir) {
    return json::parse(slurp(dir / "identity.json"))["static_priv"].get<std::string>();
  };
  const std::string secrets[] = {p.code, "pr0xy-s3cret", "a2l2dXNlcjpwcjB4eS1zM2NyZXQ=", private_key(p.host_dir),
                                 private_key(p.client_dir)};
  const std::pair<const char*, std::string> outputs[] = {
      {"pair host", p.host->stdout_text().substr(p.host->stdout_text().find('\n') + 1) + p.host->stderr_text()},
      {"pair client", paired.out + paired.err},
      {"run", host->stdout_text() + host->stderr_text()},
      {"connect", client->stdout_text() + client->stderr_text()},
  };
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    for (const auto& [name, text] : outputs) EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows a secret";
  }
}

// Forgetting the host while `kiv-client connect` serves it, or pairing with
// it again, ends the command, and with it the session and the local endpoint.
TEST(ConnectE2eTest, UnpairingOrRepairingTheHostEndsConnect) {
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "paired again" : "unpaired");
    auto relay = start_relay();
    Pairing p;
    pair_for_connect(p, relay.url());
    auto host = start_run(p);
    auto client = start_connect(p);
    auto port = endpoint_port(*client);
    ASSERT_TRUE(port) << client->stdout_text() << client->stderr_text() << host->stderr_text();

    if (repair) {
      pair_for_connect(p, relay.url());
    } else {
      auto forgotten = run_process(KIV_CLIENT_BIN, {.args = {"unpair", "desk"},
                                                    .set_env = {{"KIV_CLIENT_DIR", p.client_dir.string()}}});
      ASSERT_EQ(forgotten.exit_code, 0) << forgotten.err;
    }
    auto status = client->wait(60s);
    ASSERT_TRUE(status) << client->stdout_text() << client->stderr_text();
    EXPECT_EQ(status->code, 1);
    const std::string said = repair ? "error: desk was paired again; connect again to use the new pairing\n"
                                    : "error: desk was unpaired\n";
    EXPECT_TRUE(client->stderr_text().ends_with(said)) << client->stderr_text();
    EXPECT_TRUE(host->wait_for_stdout([](std::string_view o) { return o.find("client laptop disconnected\n") != o.npos; }))
        << host->stdout_text();
  }
}
