#include <gtest/gtest.h>

#include <vector>

#include "kiv-client/cli.hpp"

using namespace kiv::client;

namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

Parsed parse(std::vector<const char*> args) {
  // argv[0] is the program name by convention, so tests list only what follows it. args is taken
  // by value, so the caller's vector is not changed.
  args.insert(args.begin(), "kiv-client");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The parser has to run while both captures are active; the two strings are filled in only when
  // the captures end below.
  Parsed p{parse_command_line(static_cast<int>(args.size()), args.data()), "", ""};
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

}  // namespace

TEST(ClientCliTest, CommandsAndTheirValues) {
  auto p = parse({"pair", "--relay", "https://r.example", "--proxy=http://p:3128", "7-acid-acorn-zoom"});
  ASSERT_TRUE(p.outcome.command);
  auto pair = std::get<PairArgs>(*p.outcome.command);
  EXPECT_EQ(pair.relay, "https://r.example");
  EXPECT_EQ(pair.proxy, "http://p:3128");
  EXPECT_EQ(pair.code, "7-acid-acorn-zoom");
  EXPECT_FALSE(p.outcome.name_given);

  p = parse({"pair", "--relay=x", "--name", "", "7-c"});
  ASSERT_TRUE(p.outcome.command);
  // name_given records that the option was on the command line, whatever its value; the first
  // case, without --name, leaves it false.
  EXPECT_TRUE(p.outcome.name_given);
  EXPECT_FALSE(std::get<PairArgs>(*p.outcome.command).proxy);

  p = parse({"connect"});
  ASSERT_TRUE(p.outcome.command);
  auto connect = std::get<ConnectArgs>(*p.outcome.command);
  // A bare connect is valid: the host stays unset and listen falls back to a loopback address.
  EXPECT_FALSE(connect.host);
  EXPECT_EQ(connect.listen, "127.0.0.1:9222");
  EXPECT_FALSE(connect.allow_remote);
  EXPECT_FALSE(connect.proxy);

  p = parse({"connect", "desk", "--listen", "0.0.0.0:9000", "--allow-remote", "--proxy", ""});
  ASSERT_TRUE(p.outcome.command);
  connect = std::get<ConnectArgs>(*p.outcome.command);
  EXPECT_EQ(connect.host, "desk");
  EXPECT_EQ(connect.listen, "0.0.0.0:9000");
  EXPECT_TRUE(connect.allow_remote);
  EXPECT_EQ(connect.proxy, "");  // an empty --proxy switches the environment's off

  // After "--" nothing is read as an option, so a name that begins with a dash can still be given.
  p = parse({"unpair", "--", "-odd"});
  ASSERT_TRUE(p.outcome.command);
  EXPECT_EQ(std::get<UnpairArgs>(*p.outcome.command).name, "-odd");
  p = parse({"hosts"});
  ASSERT_TRUE(p.outcome.command);
  EXPECT_TRUE(std::holds_alternative<HostsArgs>(*p.outcome.command));
}

// The code comes back the way a person types what the host shows.
TEST(ClientCliTest, PairingCodeAsTyped) {
  // Each entry of typed is one argument, so the rows cover a code quoted as a whole and a code
  // split over several arguments.
  struct Case {
    std::vector<const char*> typed;
    std::string code;  // empty: refused
  } cases[] = {
      {{"71-acid-acorn-zoom"}, "71-acid-acorn-zoom"},
      {{"71 acid acorn zoom"}, "71-acid-acorn-zoom"},
      {{"71", "acid", "acorn", "zoom"}, "71-acid-acorn-zoom"},
      {{" 71-acid  Acorn-ZOOM\t"}, "71-acid-acorn-zoom"},
      {{"71", "acid-acorn", "zoom"}, "71-acid-acorn-zoom"},
      {{"18"}, ""},
      {{"18-"}, ""},
      {{"acid-acorn-zoom"}, ""},
      {{" - "}, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> args = {"pair", "--relay", "https://r.example"};
    // For the row "71", "acid-acorn", "zoom" the parser sees three trailing arguments and has to
    // join them with dashes into 71-acid-acorn-zoom.
    args.insert(args.end(), c.typed.begin(), c.typed.end());
    auto p = parse(args);
    if (c.code.empty()) {
      EXPECT_FALSE(p.outcome.command) << c.typed[0];
      EXPECT_EQ(p.outcome.exit_code, 2);
      EXPECT_TRUE(p.err.starts_with("error: invalid pairing code: type the whole code the host shows, its number and "
                                    "words, like 71-lemon-otter-tulip\n"))
          << p.err;
      // The words typed are the secret: never echoed.
      EXPECT_EQ(p.err.find("acorn"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(p.outcome.command) << c.typed[0] << p.err;
    EXPECT_EQ(std::get<PairArgs>(*p.outcome.command).code, c.code);
  }
}

TEST(ClientCliTest, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<const char*> args;
    int code;
    std::string out_has, err_has;
  } cases[] = {
      {{}, 2, "", "Usage"},
      {{"frobnicate"}, 2, "", "unrecognized subcommand \"frobnicate\""},
      {{"pair", "code"}, 2, "", "--relay"},
      {{"pair", "--relay", "x"}, 2, "", "CODE"},
      {{"pair", "--relay", "x", "a\xff-b"}, 2, "", "invalid UTF-8 in the pairing code"},
      {{"connect", "--allow-remote=yes"}, 2, "", "error: "},
      {{"connect", "--allow-remote=true"}, 2, "", "error: --allow-remote takes no value"},
      {{"hosts", "--json="}, 2, "", "error: --json takes no value"},
      {{"unpair"}, 2, "", "NAME"},
      {{"pair", "--relay", "x", "--name", "tab\there", "7-a"}, 2, "", "error: --name: must not contain tabs"},
      {{"pair", "--relay", "x", "--name", "c1\xc2\x9b", "7-a"}, 2, "", "error: --name: must not contain"},
      {{"help", "pair"}, 0, "Usage: kiv-client pair --relay RELAY [OPTIONS]", ""},
      {{"help", "pair"}, 0, "this machine's host name", ""},
      {{"help", "unpair"}, 0, "as `kiv-client hosts` lists it", ""},
      {{"help", "hosts"}, 0, "--json", ""},
      {{"--version"}, 0, "kiv-client 0.1.0\n", ""},
      {{"help", "connect"}, 0, "--allow-remote", ""},
      {{"pair", "--help"}, 0, "--relay", ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.command);
    EXPECT_EQ(p.outcome.exit_code, c.code) << p.err;
    EXPECT_NE(p.out.find(c.out_has), std::string::npos) << p.out;
    EXPECT_NE(p.err.find(c.err_has), std::string::npos) << p.err;
    // A rejected pairing code is never echoed back.
    EXPECT_EQ(p.err.find("a\xff-b"), std::string::npos);
  }
}
