// The real kiv-host binary: command-line errors, help, and the peers and
// unpair commands against a registry in a scratch config directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"
#include "support/process.hpp"

using kiv::test::ProcessResult;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

// Runs kiv-host with the config directory pointed at `config` and logging
// kept quiet so that standard error holds only what the command prints.
ProcessResult host(std::vector<std::string> args, const fs::path& config = "/nonexistent/kiv-e2e") {
  return kiv::test::run_process(KIV_HOST_BIN, {.args = std::move(args),
                                               .set_env = {{"KIV_CONFIG_DIR", config.string()}, {"KIV_LOG", "error"}},
                                               .timeout = std::chrono::seconds(60)});
}

std::string peer_json(std::string_view name, std::string_view routing_id) {
  return "{\"name\": \"" + std::string(name) + "\", \"relay_url\": \"https://relay.example\", \"routing_id\": \"" +
         std::string(routing_id) + "\", \"peer_pub\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}";
}

}  // namespace

TEST(HostCliTest, NoArgumentsPrintsHelpOnStderr) {
  auto r = host({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: kiv-host"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("List paired clients"), std::string::npos) << r.err;
}

TEST(HostCliTest, UsageErrorsGoToStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view needle;
  } cases[] = {
      {{"pair"}, "--relay"},
      {{"run", "--headless=x"}, "headless"},
      {{"bogus"}, "unrecognized subcommand \"bogus\""},
      {{"unpair"}, "NAME"},
      {{"peers", "--verbose"}, "--verbose"},
  };
  for (const auto& c : cases) {
    auto r = host(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
  }
}

TEST(HostCliTest, HelpAndVersionGoToStdout) {
  auto v = host({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "kiv-host 0.1.0\n");
  EXPECT_EQ(v.err, "");

  for (auto args : {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}}) {
    auto r = host(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Expose this machine's browser to paired kiv clients via a relay"), std::string::npos);
    EXPECT_NE(r.out.find("Forget a paired client"), std::string::npos);
  }
  auto pair = host({"help", "pair"});
  EXPECT_EQ(pair.exit_code, 0);
  EXPECT_NE(pair.out.find("--relay RELAY"), std::string::npos) << pair.out;
  EXPECT_NE(pair.out.find("HTTP CONNECT proxy (default: $HTTPS_PROXY)"), std::string::npos) << pair.out;
}

TEST(HostCliTest, EmptyRegistryNeitherListedNorCreated) {
  TempDir dir;
  const fs::path config = dir.path / "config";
  auto r = host({"peers"}, config);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "no paired clients\n");
  EXPECT_EQ(r.err, "");

  r = host({"unpair", "ghost"}, config);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no peer named \"ghost\"\n");

  r = host({"unpair", "say \"hi\"\\\n"}, config);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no peer named \"say \\\"hi\\\"\\\\\\n\"\n");
  EXPECT_FALSE(fs::exists(config));

  fs::create_directories(config);
  spill(config / "peers.json", "[]");
  r = host({"peers"}, config);
  EXPECT_EQ(r.out, "no paired clients\n");
}

TEST(HostCliTest, PeersListsEveryRecordWithShortRoutingId) {
  TempDir dir;
  spill(dir.path / "peers.json", "[" + peer_json("short", "abc") + ",\n" + peer_json("long", "abcdefghij") + ",\n" +
                                     peer_json("wide", "ééééééé") + ",\n" + peer_json("short", "") + "]");
  auto r = host({"peers"}, dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "short\thttps://relay.example\tabc…\n"
            "long\thttps://relay.example\tabcdef…\n"
            "wide\thttps://relay.example\téééééé…\n"
            "short\thttps://relay.example\t…\n");
  EXPECT_EQ(r.out.find("AAAA"), std::string::npos);  // the key is never shown
}

TEST(HostCliTest, UnpairRemovesEveryRecordOfThatName) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  spill(file, "[" + peer_json("a", "r1") + "," + peer_json("b", "r2") + "," + peer_json("a", "r3") + "]");
  auto r = host({"unpair", "a"}, dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unpaired a\n");
  EXPECT_EQ(slurp(file),
            "[\n  {\n    \"name\": \"b\",\n    \"relay_url\": \"https://relay.example\",\n    \"routing_id\": \"r2\",\n"
            "    \"peer_pub\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n  }\n]");

  r = host({"unpair", "B"}, dir.path);  // names match case-sensitively
  EXPECT_EQ(r.exit_code, 1);
  r = host({"unpair", "b"}, dir.path);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_FALSE(fs::exists(dir.path / "peers.json.tmp"));
}

TEST(HostCliTest, RegistryErrorsNameTheFile) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  const std::string broken = "[\n  {\n    \"name\": \"a\",\n    \"relay_url\": \"u\",\n    \"routing_id\": \"r\"\n  }\n]";
  spill(file, broken);
  for (auto args : {std::vector<std::string>{"peers"}, std::vector<std::string>{"unpair", "a"}}) {
    auto r = host(args, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: parse " + file.string() + ": missing field `peer_pub` at line 6 column 3\n");
    EXPECT_EQ(slurp(file), broken);
  }

  fs::remove(file);
  fs::create_directory(file);
  auto r = host({"peers"}, dir.path);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: read " + file.string() + ": Is a directory\n");
}

TEST(HostCliTest, EmptyConfigOverrideFallsBackToTheUserDirectory) {
  TempDir dir;
  const fs::path config = dir.path / ".config" / "kiv";
  fs::create_directories(config);
  spill(config / "peers.json", "[" + peer_json("home", "abcdefgh") + "]");
  auto r = kiv::test::run_process(
      KIV_HOST_BIN, {.args = {"peers"},
                     .set_env = {{"KIV_CONFIG_DIR", ""}, {"HOME", dir.path.string()}, {"KIV_LOG", "error"}},
                     .unset_env = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "home\thttps://relay.example\tabcdef…\n");
}

TEST(ProcessRunnerTest, TimeoutKillsAndStdinIsDelivered) {
  auto slow = kiv::test::run_process("/bin/sh", {.args = {"-c", "echo started; exec sleep 600"},
                                                 .timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);

  auto cat = kiv::test::run_process("/bin/sh", {.args = {"-c", "cat; echo err >&2; exit 7"}, .stdin_data = "abc"});
  EXPECT_FALSE(cat.timed_out);
  EXPECT_EQ(cat.exit_code, 7);
  EXPECT_EQ(cat.out, "abc");
  EXPECT_EQ(cat.err, "err\n");

  auto bg = kiv::test::Process::start("/bin/sh", {.args = {"-c", "echo ready; exec cat"}, .stdin_data = ""});
  ASSERT_TRUE(bg->wait_for_stdout([](std::string_view out) { return out == "ready\n"; }));
  EXPECT_TRUE(bg->signal(SIGTERM));
  auto status = bg->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}
