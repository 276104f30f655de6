// The real kiv-host serving paired clients: `kiv-host run` with Chromium, the
// relay, and the client library in this process playing the paired clients.
#include "support/serve_helpers.hpp"

using namespace kiv::test::serve;

// One client through the whole path: version first, several streams at once,
// large messages both ways, and a protocol error that ends only that session.
TEST(ServeTest, ServesPairedClientThroughRelay) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "aaaaaaaaaaaaaaaaaaaaaaaaaa"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profile;
  // The profile is a subdirectory that does not exist yet when the host is launched with it; the
  // TempDir around it is declared before the host, so it is destroyed after it.
  auto host = start_host(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  std::smatch m;
  std::string out = host->stdout_text();
  // The stdout copy is taken after the serving line was seen, so the whole line is there to match.
  // The pattern leaves only the port open, since the number differs from run to run.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(browser ready \(DevTools on 127\.0\.0\.1:(\d+)\); serving 1 client\(s\)\n)")))
      << out;

  ClientRuntime rt;
  auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  ASSERT_TRUE(stdout_has(*host, "client laptop connected\n"));
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
  // next assertion fails and prints the raw text instead of throwing.
  auto version = json::parse(session->version(), nullptr, false);
  ASSERT_TRUE(version.is_object()) << session->version();
  EXPECT_TRUE(version.contains("Browser"));
  EXPECT_TRUE(version.contains("Protocol-Version"));

  // The lambda is called on the spot and run gets the resulting coroutine. The closure lives until
  // the end of this full statement, so the captured references hold while the coroutine runs.
  rt.run([&]() -> asio::awaitable<void> {
    ClientSession& s = *session;
    must(co_await s.open_stream(1));
    json answer = co_await cdp(s, 1, 1, "Browser.getVersion");
    EXPECT_EQ(answer["result"]["product"], version["Browser"]);

    // Two more streams with commands in flight at the same time.
    must(co_await s.open_stream(2));
    must(co_await s.open_stream(3));
    // Ids 20 and 30 differ from the ones used on stream 1, and both commands are sent before any
    // reply is read. A reply delivered on the wrong stream therefore matches neither check below.
    Bytes on_two = Bytes::copy(command_text(20, "Browser.getVersion"));
    Bytes on_three = Bytes::copy(command_text(30, "Target.getTargets"));
    must(co_await s.send(2, std::move(on_two)));
    must(co_await s.send(3, std::move(on_three)));
    bool got2 = false, got3 = false;
    // Replies may come in either order, so the loop keeps a flag for each stream. Messages without
    // an id read as 0 and match nothing, and a reply lacking the expected member leaves its flag
    // false.
    while (!got2 || !got3) {
      auto event = co_await s.next_event();
      EXPECT_TRUE(event.has_value());
      if (!event) co_return;
      auto a = json::parse(event->message.view(), nullptr, false);
      if (event->stream_id == 2 && a.value("id", 0) == 20) got2 = a["result"].contains("product");
      if (event->stream_id == 3 && a.value("id", 0) == 30) got3 = a["result"].contains("targetInfos");
    }

    // A page to evaluate in, reached through the flat session protocol.
    json target = co_await cdp(s, 1, 2, "Target.createTarget", object_of("url", "about:blank"));
    std::string target_id = target["result"]["targetId"];
    // With flatten set, commands for the page travel on the same connection and are told apart by
    // the sessionId, which is why the later cdp calls pass page as their last argument.
    json attached = co_await cdp(s, 1, 3, "Target.attachToTarget", object_of("targetId", target_id, "flatten", true));
    std::string page = attached["result"]["sessionId"];

    // 20 MiB from the browser arrive whole.
    json big = co_await cdp(s, 1, 4, "Runtime.evaluate",
                            object_of("expression", "'x'.repeat(20 * 1024 * 1024)", "returnByValue", true), page);
    std::string value = big["result"]["result"]["value"];
    // The size check catches lost or repeated bytes, the next one catches changed bytes. 20 * 1024
    // * 1024 is 20971520 characters, and the JSON around them makes the message a little larger.
    EXPECT_EQ(value.size(), 20u * 1024 * 1024);
    EXPECT_EQ(value.find_first_not_of('x'), std::string::npos);

    // A 5 MiB client message reaches the browser whole.
    std::string literal(5 * 1024 * 1024, 'a');
    // The expression returns just the length of the literal, 5242880, so the large payload travels
    // towards the browser and the reply stays small.
    json length = co_await cdp(s, 1, 5, "Runtime.evaluate",
                               object_of("expression", "'" + literal + "'.length", "returnByValue", true), page);
    EXPECT_EQ(length["result"]["result"]["value"], 5 * 1024 * 1024);

    // A frame of an unknown kind ends this session (and only it).
    const std::vector<std::uint8_t> bogus{7, 0, 0, 0, 1, 0};
    // send_frame takes the bytes as they are, so the host gets a frame that starts with 7. That is
    // the number its log line must name further down.
    must(co_await s.send_frame(Bytes::copy(std::span<const std::uint8_t>(bogus.data(), bogus.size()))));
    // Other events may still be queued ahead of the end, so they are skipped. The loop also stops
    // at a closed event, and then the expectation fails: the session itself has to end, not just
    // one stream.
    auto end = co_await s.next_event();
    while (end && !end->closed) end = co_await s.next_event();
    EXPECT_FALSE(end.has_value());
  }());
  EXPECT_TRUE(stdout_has(*host, "client laptop disconnected\n"));
  EXPECT_TRUE(stderr_has(*host, "relay session ended: unknown frame kind 7"));
  EXPECT_TRUE(stderr_has(*host, "reconnecting in"));

  // The host is back on the relay and serves a new session.
  auto again = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  rt.run(expect_browser_answers(*again, 9));
  // Waiting for the count to reach two comes first, because the host may print its line after the
  // client is already connected. The exact count after it shows that no third session was
  // reported.
  EXPECT_TRUE(stdout_count_reaches(*host, "client laptop connected\n", 2)) << host->stdout_text();
  EXPECT_EQ(count_of(host->stdout_text(), "client laptop connected\n"), 2u);
}

TEST(ServeTest, ReconnectsAfterRelayRestart) {
  SKIP_WITHOUT_CHROMIUM();
  ServingHost h("bbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(h.serving()) << h.host->stderr_text();
  ClientRuntime rt;
  {
    // This session lives in its own scope, so the client side of the broken connection is gone
    // before the second connect.
    auto session = h.connect_laptop(rt);
    ASSERT_TRUE(session.has_value()) << session.error().chain();
    ASSERT_TRUE(stdout_has(*h.host, "client laptop connected\n"));
    h.relay.kill();
    // The host must have noticed the loss before the relay comes back. Without this wait the
    // restart could come first, and the test would not show a recovery from a lost relay.
    ASSERT_TRUE(stdout_has(*h.host, "client laptop disconnected\n"));
    h.relay.restart();
  }
  auto session = h.connect_laptop(rt);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run(expect_browser_answers(*session, 1));
  EXPECT_TRUE(stdout_count_reaches(*h.host, "client laptop connected\n", 2)) << h.host->stdout_text();
  EXPECT_EQ(count_of(h.host->stdout_text(), "client laptop connected\n"), 2u);
}

TEST(ServeTest, SecondHostTakesThePairingOver) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity laptop{"laptop", "cccccccccccccccccccccccccc"};
  HostConfig config(relay_url(relay), {laptop});
  TempDir profiles;
  // Both hosts use the same configuration, and so the same pairing, but need separate profiles
  // because Chromium lets one running instance own a profile directory.
  auto first = start_host(config, profiles.path / "first");
  ASSERT_TRUE(stdout_has(*first, "serving 1 client(s)\n")) << first->stderr_text();
  // The newest host wins, so the first one has to be waiting at the relay before the second is
  // launched. Otherwise the order of arrival would be open.
  ASSERT_TRUE(stderr_has(*first, "connected to relay, waiting for client"));
  auto second = start_host(config, profiles.path / "second");
  ASSERT_TRUE(stdout_has(*second, "serving 1 client(s)\n")) << second->stderr_text();
  EXPECT_TRUE(stdout_has(*first, "client laptop taken over by another kiv-host\n")) << first->stdout_text();
  EXPECT_TRUE(stderr_has(*first, "another kiv-host took over this client (newest wins); no longer serving it"));
  // The newer host serves the client.
  ClientRuntime rt;
  auto session = connect(rt, relay_url(relay), laptop, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  EXPECT_TRUE(stdout_has(*second, "client laptop connected\n"));
  // The second host has already reported the client here, so the absence of the line on the first
  // shows which of the two got the session.
  EXPECT_EQ(first->stdout_text().find("client laptop connected"), std::string::npos);
}

TEST(ServeTest, WrongClientKeyIsRejectedWhileOthersAreServed) {
  SKIP_WITHOUT_CHROMIUM();
  Relay relay;
  ClientIdentity good{"good", "dddddddddddddddddddddddddd"};
  ClientIdentity impostor{"impostor", "eeeeeeeeeeeeeeeeeeeeeeeeee"};
  HostConfig config(relay_url(relay), {good, impostor});
  TempDir profile;
  auto host = start_host(config, profile.path / "p");
  ASSERT_TRUE(stdout_has(*host, "serving 2 client(s)\n")) << host->stderr_text();

  ClientRuntime rt;
  // Reusing the routing id leads this client to the pairing registered for the impostor entry, so
  // the refusal comes from the key comparison and not from an unknown id.
  ClientIdentity wrong_key{"impostor", impostor.routing_id};  // fresh keys, not the registered ones
  // The host sends nothing back to a rejected client, which gives up after its handshake limit.
  auto rejected = connect(rt, relay_url(relay), wrong_key, config.identity.public_key, TunnelTimings{20s, 60s, 5s});
  EXPECT_FALSE(rejected.has_value());
  EXPECT_TRUE(stderr_has(*host, "session rejected: peer key mismatch"));
  EXPECT_NE(host->stderr_text().find("WARN"), std::string::npos);

  // The good client connects after the rejection and to the same host process, which shows that
  // the failed handshake did not stop the serving of the other pairing.
  auto session = connect(rt, relay_url(relay), good, config.identity.public_key);
  ASSERT_TRUE(session.has_value()) << session.error().chain();
  rt.run(expect_browser_answers(*session, 1));
  EXPECT_TRUE(stdout_has(*host, "client good connected\n"));
  EXPECT_EQ(host->stdout_text().find("client impostor connected"), std::string::npos);
}

TEST(RunTest, EmptyRegistryFailsBeforeAnyBrowserStarts) {
  // No relay is started for this test, and the expected error concerns the empty client list, not
  // a failed connection.
  HostConfig config("http://127.0.0.1:9", {});
  TempDir profile;
  // The log level is set to error so that ordinary log lines stay out of stderr, which is compared
  // as a whole below.
  auto r = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"run", "--headless", "--browser", kFakeBrowser, "--profile", profile.path.string()},
                     .set_env = {{"KIV_CONFIG_DIR", config.dir.path.string()}, {"KIV_LOG", "error"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no paired clients; run `kiv-host pair` first\n");
  EXPECT_FALSE(fs::exists(profile.path / "argv"));  // the stand-in browser never ran
}

TEST(RunTest, InterruptStopsBrowserAndExitsCleanly) {
  SKIP_WITHOUT_CHROMIUM();
  for (int sig : {SIGINT, SIGTERM}) {
    ClientIdentity laptop{"laptop", "ffffffffffffffffffffffffff"};
    // No relay is started here either. The serving line still has to appear, so it tells that the
    // browser is up and not that a relay was reached.
    HostConfig config("http://127.0.0.1:9", {laptop});
    TempDir profile;
    const auto dir = profile.path / "p";
    auto host = start_host(config, dir);
    ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
    // Seeing the browser processes first gives the browser_gone check its meaning; with none found
    // here it would pass without a browser having run.
    EXPECT_FALSE(browser_processes(dir, host->pid()).empty());
    ASSERT_TRUE(host->signal(sig));
    auto status = host->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << host->stderr_text();
    EXPECT_TRUE(host->stdout_text().ends_with("stopped\n")) << host->stdout_text();
    EXPECT_TRUE(browser_gone(dir, host->pid())) << "browser left behind";
  }
}

// The stand-in browser never reports its DevTools port, so the host is still
// starting when the interrupt comes; it stops the browser instead of waiting
// for the start-up limit.
TEST(RunTest, InterruptDuringStartupStopsCleanly) {
  ClientIdentity laptop{"laptop", "hhhhhhhhhhhhhhhhhhhhhhhhhh"};
  HostConfig config("http://127.0.0.1:9", {laptop});
  TempDir profile;
  const auto dir = profile.path / "p";
  auto host = start_host(config, dir, kFakeBrowser);
  // The signal has to wait for this log line, so that a browser process exists which the host must
  // stop.
  ASSERT_TRUE(stderr_has(*host, "launched")) << host->stderr_text();
  ASSERT_TRUE(host->signal(SIGINT));
  auto status = host->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << host->stderr_text();
  // Comparing the whole output, not just its end, proves that no ready or serving line was printed
  // before the stop.
  EXPECT_EQ(host->stdout_text(), "stopped\n");
}

TEST(RunTest, BrowserExitEndsRunWithStatusFour) {
  SKIP_WITHOUT_CHROMIUM();
  ClientIdentity laptop{"laptop", "gggggggggggggggggggggggggg"};
  HostConfig config("http://127.0.0.1:9", {laptop});
  TempDir profile;
  const auto dir = profile.path / "p";
  auto host = start_host(config, dir);
  ASSERT_TRUE(stdout_has(*host, "serving 1 client(s)\n")) << host->stderr_text();
  pid_t browser = -1;
  // Chromium runs several processes on one profile. The one whose parent is the host is the main
  // process, and killing a mere helper might not end the browser.
  for (pid_t pid : browser_processes(dir, host->pid()))
    if (kiv::parent_pid(pid) == host->pid()) browser = pid;
  // This check must come before the kill: on POSIX a pid of -1 addresses every process the user
  // may signal, and 0 addresses the caller's own process group.
  ASSERT_GT(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  auto status = host->wait(60s);
  ASSERT_TRUE(status.has_value());
  // Status 4 sets a lost browser apart from the 0 of an interrupt and the 1 of an empty client
  // list.
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(host->stderr_text().ends_with("error: browser exited\n")) << host->stderr_text();
}
