#include <gtest/gtest.h>

#include <vector>

#include "cli.hpp"

using namespace kiv::host;

namespace {

// The list is taken by value because the program name is inserted at its front. gtest allows one
// capture per stream at a time, so both are ended here, before the next call can start new ones;
// the captured text is dropped.
ParseOutcome parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kiv-host");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto out = parse_command_line(static_cast<int>(args.size()), args.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return out;
}

}  // namespace

TEST(CliTest, CommandsAndTheirValues) {
  // One option has its value as a separate argument and the other has it after "=", so both
  // spellings are covered.
  auto p = parse({"pair", "--relay", "https://r.example", "--proxy=http://p:3128"});
  ASSERT_TRUE(p.command);
  // get_if gives null when another command was parsed, and the assertion then stops the test
  // before the pointer is used.
  auto* pair = std::get_if<PairArgs>(&*p.command);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->relay, "https://r.example");
  EXPECT_EQ(pair->proxy, "http://p:3128");
  EXPECT_FALSE(p.name_given);

  // An empty name looks the same as no name in the value itself, which is why the outcome has a
  // separate name_given flag.
  p = parse({"pair", "--relay=x", "--name", ""});
  ASSERT_TRUE(p.command);
  EXPECT_TRUE(p.name_given);  // an empty --name is still given
  EXPECT_EQ(std::get<PairArgs>(*p.command).name, "");
  EXPECT_FALSE(std::get<PairArgs>(*p.command).proxy);

  p = parse({"run", "--headless", "--profile", "/p", "--browser=/b"});
  ASSERT_TRUE(p.command);
  auto run = std::get<RunArgs>(*p.command);
  EXPECT_TRUE(run.headless);
  EXPECT_EQ(run.profile, std::filesystem::path("/p"));
  EXPECT_EQ(run.browser, std::filesystem::path("/b"));
  EXPECT_FALSE(run.proxy);

  p = parse({"run"});
  ASSERT_TRUE(p.command);
  EXPECT_FALSE(std::get<RunArgs>(*p.command).headless);
  EXPECT_FALSE(std::get<RunArgs>(*p.command).browser);

  // After "--" nothing is read as an option, so a name that begins with a dash can still be given.
  p = parse({"unpair", "--", "-odd name"});
  ASSERT_TRUE(p.command);
  EXPECT_EQ(std::get<UnpairArgs>(*p.command).name, "-odd name");

  p = parse({"peers"});
  ASSERT_TRUE(p.command);
  EXPECT_TRUE(std::holds_alternative<PeersArgs>(*p.command));
}

TEST(CliTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"bogus"}, 2},
      {{"-x"}, 2},
      {{"--"}, 2},
      {{"pair"}, 2},
      {{"pair", "--relay"}, 2},
      {{"pair", "-r", "x"}, 2},
      {{"pair", "--relay", "x", "--relay", "y"}, 2},
      {{"pair", "--relay", "\xff"}, 2},
      {{"run", "--headless=x"}, 2},
      // A flag takes no value, not even one that names its own state.
      {{"run", "--headless=true"}, 2},
      {{"run", "--headless=false"}, 2},
      {{"run", "--headless="}, 2},
      {{"run", "--isolate-clients=true"}, 2},
      {{"run", "--bogus"}, 2},
      {{"unpair"}, 2},
      {{"unpair", "a", "b"}, 2},
      {{"peers", "extra"}, 2},
      {{"peers", "pair"}, 2},
      {{"help", "bogus"}, 2},
      {{"help"}, 0},
      {{"help", "unpair"}, 0},
      {{"--help"}, 0},
      {{"run", "-h"}, 0},
      {{"-V"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_FALSE(p.command) << shown;
    EXPECT_EQ(p.exit_code, c.status) << shown;
  }
}

TEST(CliTest, IsolatedClientsAndTheirLimits) {
  using namespace std::chrono_literals;
  auto p = parse({"run", "--isolate-clients", "--max-browsers", "3", "--headless"});
  ASSERT_TRUE(p.command);
  auto run = std::get<RunArgs>(*p.command);
  EXPECT_TRUE(run.isolate_clients);
  EXPECT_TRUE(run.headless);
  // Only the count was given, so the grace period keeps its default of 60 seconds. The next
  // command line does the reverse: it sets the grace period and leaves the count at its default of
  // 8.
  EXPECT_EQ(run.limits.max_running, 3u);
  EXPECT_EQ(run.limits.grace, 60s);

  p = parse({"run", "--isolate-clients", "--test-client-grace-ms", "250"});
  ASSERT_TRUE(p.command);
  // Assigning the whole struct replaces the values of the previous command line, so none of them
  // carry over into these checks.
  run = std::get<RunArgs>(*p.command);
  EXPECT_EQ(run.limits.max_running, 8u);
  EXPECT_EQ(run.limits.grace, 250ms);

  p = parse({"run"});
  ASSERT_TRUE(p.command);
  EXPECT_FALSE(std::get<RunArgs>(*p.command).isolate_clients);

  // Each client's profile has its fixed place, and the limits mean nothing
  // without the mode.
  for (const auto& args : std::vector<std::vector<const char*>>{
           {"run", "--isolate-clients", "--profile", "/p"},
           {"run", "--max-browsers", "3"},
           {"run", "--test-client-grace-ms", "0"},
           {"run", "--isolate-clients", "--max-browsers", "0"},
           {"run", "--isolate-clients", "--max-browsers", "many"},
           {"run", "--isolate-clients=no"},
       }) {
    auto refused = parse(args);
    // The last argument labels a failure, since it is the one that differs between most of these
    // rows.
    EXPECT_FALSE(refused.command) << args.back();
    EXPECT_EQ(refused.exit_code, 2) << args.back();
  }
}
