// `kiv-host run --isolate-clients` end to end: the relay, the host with
// Chromium, and two paired clients, each behind its own `kiv-client connect`
// endpoint, driven over the DevTools protocol as automation tools drive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <regex>

#include "support/pair_helpers.hpp"
#include "support/relay_fixture.hpp"
#include "support/serve_helpers.hpp"

namespace {

using kiv::test::Pairing;
using kiv::test::WsClient;
using kiv::test::serve::browser_gone;
using kiv::test::serve::browser_processes;
using kiv::test::serve::count_of;
using kiv::test::serve::stdout_count_reaches;
using kiv::test::serve::kChromium;
using kiv::test::serve::stderr_has;
using kiv::test::serve::stdout_has;

// A DevTools connection to the browser-wide endpoint of `kiv-client connect`.
// Every wait is bounded; a command that gets no answer yields null.
struct Browser {
  WsClient ws;
  int next_id = 1;
  std::vector<json> events;  // what arrived besides answers, in order

  explicit Browser(unsigned short port) { EXPECT_FALSE(ws.connect(port, "/devtools/browser/kiv", 60s)); }

  // The next message, or null when none comes within the limit.
  json next() {
    auto message = ws.read(60s);
    if (message.ec) return nullptr;
    return json::parse(message.data, nullptr, false);
  }
  // One command's result.
  json operator()(const std::string& method, json params = json::object()) {
    const int id = next_id++;
    json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (ws.write(command.dump(), /*binary=*/false)) return nullptr;
    for (json message = next(); message.is_object(); message = next()) {
      if (message.value("id", -1) == id) return message["result"];
      if (message.contains("method")) events.push_back(std::move(message));
    }
    return nullptr;
  }
  // Waits for the event `method` about `target_id`, among those seen so far
  // and those still to come.
  bool saw_target_event(const std::string& method, const std::string& target_id) {
    auto about = [&](const json& event) {
      return event.value("method", "") == method && event["params"].value("targetId", "") == target_id;
    };
    if (std::any_of(events.begin(), events.end(), about)) return true;
    for (json message = next(); message.is_object(); message = next()) {
      if (about(message)) return true;
      if (message.contains("method")) events.push_back(std::move(message));
    }
    return false;
  }
  std::vector<json> pages() {
    std::vector<json> found;
    const json targets = (*this)("Target.getTargets")["targetInfos"];
    for (const auto& target : targets)
      if (target["type"] == "page") found.push_back(target);
    return found;
  }
  std::vector<std::string> page_urls() {
    std::vector<std::string> urls;
    for (const auto& page : pages()) urls.push_back(page["url"]);
    return urls;
  }
  bool has_cookie(const std::string& name) {
    const json cookies = (*this)("Storage.getCookies")["cookies"];
    for (const auto& cookie : cookies)
      if (cookie["name"] == name) return true;
    return false;
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The relay, a host paired with "laptop" and "tablet" (the real pair
// commands, one host identity) and `kiv-host run --isolate-clients`.
struct IsolatedHost {
  kiv::test::Relay relay = kiv::test::start_relay();
  Pairing laptop, tablet;
  std::unique_ptr<Process> host;

  void start(std::vector<std::string> more = {}) {
    kiv::test::pair_for_connect(laptop, relay.url(), "laptop");
    tablet.host_dir = laptop.host_dir;
    kiv::test::pair_for_connect(tablet, relay.url(), "tablet");
    std::vector<std::string> args = {"run", "--isolate-clients", "--headless", "--browser", kChromium};
    args.insert(args.end(), more.begin(), more.end());
    host = Process::start(KIV_HOST_BIN,
                          {.args = args, .set_env = {{"KIV_CONFIG_DIR", laptop.host_dir.string()}, {"KIV_LOG", "info"}}});
  }
  fs::path profiles() const { return laptop.host_dir / "profiles"; }
  // The profile of the client whose browser answers on `devtools_port`, from
  // the host's log line about it. That line comes on the other stream than
  // the "connected" line it precedes, so it may not have been read yet: it
  // is waited for.
  fs::path profile_on(const std::string& devtools_port) {
    if (devtools_port.empty() || !stderr_has(*host, "browser ready: DevTools on 127.0.0.1:" + devtools_port + ", profile "))
      return {};
    std::smatch m;
    std::string err = host->stderr_text();
    std::regex line("browser ready: DevTools on 127\\.0\\.0\\.1:" + devtools_port + ", profile (\\S+)");
    if (!std::regex_search(err, m, line)) return {};
    return fs::path(m[1].str());
  }
  // The DevTools port of `name`'s browser from its latest "connected" line.
  std::string devtools_port_of(const std::string& name) {
    std::string out = host->stdout_text();
    std::regex line("client " + name + R"( connected \(own browser, DevTools on 127\.0\.0\.1:(\d+)\)\n)");
    std::string port;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) port = (*it)[1];
    return port;
  }
};

}  // namespace

TEST(IsolateE2eTest, EachClientHasABrowserOfItsOwn) {
  SKIP_WITHOUT_CHROMIUM();
  IsolatedHost h;
  ASSERT_NO_FATAL_FAILURE(h.start({"--test-client-grace-ms", "500"}));
  ASSERT_TRUE(stdout_has(*h.host, "ready with isolated clients (each gets a browser of its own); serving 2 client(s)\n"))
      << h.host->stderr_text();
  EXPECT_TRUE(kiv::test::serve::processes_mentioning(h.profiles().string()).empty())
      << "a browser started before any client came";

  auto laptop = kiv::test::start_connect(h.laptop);
  auto tablet = kiv::test::start_connect(h.tablet);
  auto laptop_port = kiv::test::endpoint_port(*laptop);
  auto tablet_port = kiv::test::endpoint_port(*tablet);
  ASSERT_TRUE(laptop_port && tablet_port) << laptop->stderr_text() << tablet->stderr_text() << h.host->stderr_text();
  ASSERT_TRUE(stdout_has(*h.host, "client laptop connected (own browser"));
  ASSERT_TRUE(stdout_has(*h.host, "client tablet connected (own browser"));
  const std::string laptop_devtools = h.devtools_port_of("laptop");
  ASSERT_NE(laptop_devtools, h.devtools_port_of("tablet"));
  const fs::path laptop_profile = h.profile_on(laptop_devtools);
  const fs::path tablet_profile = h.profile_on(h.devtools_port_of("tablet"));
  for (const auto& profile : {laptop_profile, tablet_profile}) {
    EXPECT_EQ(profile.parent_path(), h.profiles());
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0) << profile;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << profile;
  }
  ASSERT_NE(laptop_profile, tablet_profile);

  const json cookie = {{"name", "owner"},  {"value", "laptop"},
                       {"domain", "isolated.test"}, {"path", "/"},
                       {"expires", static_cast<double>(std::time(nullptr) + 3600)}};
  {
    Browser a(*laptop_port), b(*tablet_port);
    EXPECT_FALSE(a("Target.createTarget", {{"url", "about:blank#page-of-laptop"}}).empty());
    a("Storage.setCookies", {{"cookies", json::array({cookie})}});
    ASSERT_TRUE(a.has_cookie("owner"));
    ASSERT_TRUE(contains(a.page_urls(), "about:blank#page-of-laptop"));

    // The tablet sees neither the laptop's page nor its cookie.
    EXPECT_FALSE(contains(b.page_urls(), "about:blank#page-of-laptop"));
    EXPECT_FALSE(b.has_cookie("owner"));

    // Closing every page of the tablet leaves the laptop's alone.
    b("Target.createTarget", {{"url", "about:blank#page-of-tablet"}});
    b("Target.setDiscoverTargets", {{"discover", true}});
    const auto tablet_pages = b.pages();
    EXPECT_FALSE(tablet_pages.empty());
    for (const auto& page : tablet_pages) {
      b("Target.closeTarget", {{"targetId", page["targetId"]}});
      EXPECT_TRUE(b.saw_target_event("Target.targetDestroyed", page["targetId"]));
    }
    EXPECT_TRUE(b.page_urls().empty());
    EXPECT_TRUE(contains(a.page_urls(), "about:blank#page-of-laptop"));
    EXPECT_FALSE(contains(a.page_urls(), "about:blank#page-of-tablet"));
  }

  // The laptop goes away: after the grace period its browser stops, and its
  // cookie is still there when it comes back to a new browser.
  ASSERT_TRUE(laptop->signal(SIGINT));
  ASSERT_TRUE(laptop->wait(60s));
  ASSERT_TRUE(stdout_has(*h.host, "client laptop disconnected\n"));
  ASSERT_TRUE(stderr_has(*h.host, "no session for 0.5s: stopping the browser"));
  EXPECT_TRUE(browser_gone(laptop_profile, h.host->pid()));
  laptop = kiv::test::start_connect(h.laptop);
  laptop_port = kiv::test::endpoint_port(*laptop);
  ASSERT_TRUE(laptop_port) << laptop->stderr_text() << h.host->stderr_text();
  EXPECT_TRUE(Browser(*laptop_port).has_cookie("owner"));
  EXPECT_TRUE(stdout_count_reaches(*h.host, "client laptop connected (own browser", 2)) << h.host->stdout_text();
  EXPECT_EQ(count_of(h.host->stdout_text(), "client laptop connected (own browser"), 2u);

  // The laptop's browser is killed: the laptop is served again by a new one
  // at its next session, and the tablet notices nothing.
  const auto laptop_pids = browser_processes(laptop_profile, h.host->pid());
  pid_t main_pid = -1;
  for (pid_t pid : laptop_pids)
    if (kiv::parent_pid(pid) == h.host->pid()) main_pid = pid;
  ASSERT_GT(main_pid, 0);
  ASSERT_EQ(::kill(main_pid, SIGKILL), 0);
  ASSERT_TRUE(stderr_has(*h.host, "browser exited on its own (signal: 9 (SIGKILL))"));
  ASSERT_TRUE(laptop->wait_for_stdout(
      [](std::string_view out) { return count_of(std::string(out), "connected to desk (") == 2; }, 120s))
      << laptop->stdout_text() << h.host->stderr_text();
  EXPECT_TRUE(Browser(*laptop_port).has_cookie("owner"));
  {
    Browser b(*tablet_port);
    EXPECT_FALSE(b("Browser.getVersion").empty());
  }
  EXPECT_EQ(count_of(tablet->stdout_text(), "connected to desk ("), 1u) << tablet->stdout_text();
  EXPECT_EQ(tablet->stdout_text().find("disconnected"), std::string::npos) << tablet->stdout_text();

  // Ctrl+C stops every browser.
  ASSERT_TRUE(h.host->signal(SIGINT));
  auto status = h.host->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << h.host->stderr_text();
  EXPECT_TRUE(h.host->stdout_text().ends_with("stopped\n")) << h.host->stdout_text();
  EXPECT_TRUE(browser_gone(laptop_profile, h.host->pid()));
  EXPECT_TRUE(browser_gone(tablet_profile, h.host->pid()));
}

// Unpairing a client while `run --isolate-clients` serves it ends its session
// and stops its browser; the other client keeps its own.
TEST(IsolateE2eTest, UnpairStopsThatClientsSessionAndBrowser) {
  SKIP_WITHOUT_CHROMIUM();
  IsolatedHost h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  auto laptop = kiv::test::start_connect(h.laptop);
  auto tablet = kiv::test::start_connect(h.tablet);
  auto laptop_port = kiv::test::endpoint_port(*laptop);
  auto tablet_port = kiv::test::endpoint_port(*tablet);
  ASSERT_TRUE(laptop_port && tablet_port) << laptop->stderr_text() << tablet->stderr_text() << h.host->stderr_text();
  ASSERT_TRUE(stdout_has(*h.host, "client laptop connected (own browser"));
  ASSERT_TRUE(stdout_has(*h.host, "client tablet connected (own browser"));
  const fs::path laptop_profile = h.profile_on(h.devtools_port_of("laptop"));
  ASSERT_FALSE(laptop_profile.empty()) << h.host->stderr_text();
  {
    Browser a(*laptop_port);
    EXPECT_FALSE(a("Browser.getVersion").empty());
  }

  auto forgotten = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"unpair", "laptop"}, .set_env = {{"KIV_CONFIG_DIR", h.laptop.host_dir.string()}}});
  ASSERT_EQ(forgotten.exit_code, 0) << forgotten.err;
  ASSERT_TRUE(stdout_has(*h.host, "client laptop unpaired\n")) << h.host->stdout_text();
  EXPECT_TRUE(stdout_has(*h.host, "client laptop disconnected\n"));
  EXPECT_TRUE(laptop->wait_for_stdout([](std::string_view out) { return out.find("disconnected\n") != out.npos; }))
      << laptop->stdout_text();
  EXPECT_TRUE(browser_gone(laptop_profile, h.host->pid()));

  Browser b(*tablet_port);
  EXPECT_FALSE(b("Browser.getVersion").empty());
  EXPECT_EQ(h.host->stdout_text().find("client tablet disconnected"), std::string::npos);
  EXPECT_EQ(count_of(h.host->stdout_text(), "client laptop connected (own browser"), 1u);
}

// A client's own browser is started on the thread of its session; a kill -9
// of kiv-host still takes it along, helpers and all, and the next run's
// browser for that client starts on the same profile.
TEST(IsolateE2eTest, KilledHostTakesTheClientBrowsersAlong) {
  SKIP_WITHOUT_CHROMIUM();
  IsolatedHost h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  ASSERT_TRUE(stdout_has(*h.host, "serving 2 client(s)\n")) << h.host->stderr_text();
  auto laptop = kiv::test::start_connect(h.laptop);
  ASSERT_TRUE(kiv::test::endpoint_port(*laptop)) << laptop->stderr_text() << h.host->stderr_text();
  ASSERT_TRUE(stdout_has(*h.host, "client laptop connected (own browser"));
  const fs::path profile = h.profile_on(h.devtools_port_of("laptop"));
  ASSERT_FALSE(profile.empty()) << h.host->stderr_text();
  ASSERT_FALSE(browser_processes(profile, h.host->pid()).empty());

  ASSERT_TRUE(h.host->signal(SIGKILL));
  ASSERT_TRUE(h.host->wait(60s).has_value());
  EXPECT_TRUE(browser_gone(profile, h.host->pid())) << "a browser of the killed host is left";

  std::vector<std::string> args = {"run", "--isolate-clients", "--headless", "--browser", kChromium};
  h.host = Process::start(KIV_HOST_BIN, {.args = args,
                                         .set_env = {{"KIV_CONFIG_DIR", h.laptop.host_dir.string()}, {"KIV_LOG", "info"}}});
  ASSERT_TRUE(stdout_has(*h.host, "client laptop connected (own browser", 120s))
      << h.host->stderr_text() << laptop->stderr_text();
  EXPECT_EQ(h.profile_on(h.devtools_port_of("laptop")), profile);
  EXPECT_EQ(h.host->stderr_text().find("cannot start the browser"), std::string::npos) << h.host->stderr_text();
}
