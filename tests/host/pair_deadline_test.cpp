// The pairing deadline of both programs, run in-process with a short limit
// against a stand-in relay that grants a nameplate and then stays silent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "support/scripted_relay.hpp"
#include "support/test_env.hpp"
#include "kiv-client/commands.hpp"
#include "pair.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  fs::path path;
  TempDir() : path(kiv::test::make_temp_dir("kiv-deadline")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

template <class T>
T run_on_io(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // use_future carries either the task's result or its exception, so a throw inside the coroutine
  // resurfaces in the test at get().
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(30s);  // generous bound; the deadline under test is far shorter
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
  return future.get();
}

}  // namespace

TEST(PairDeadlineTest, BothSidesGiveUpAndStoreNothing) {
  // The relay goes on holding the pairing, so neither side can finish and only the 300ms limits
  // below can end the two calls.
  kiv::test::ScriptedRelay relay({.hold_pairing = true});
  TempDir dir;

  testing::internal::CaptureStdout();
  auto host = run_on_io(kiv::host::pair_with_deadline({relay.url(), "desk", std::string()},
                                                      {dir.path / "host", dir.path / "host"}, 300ms));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().chain(), "pairing timed out");
  // The host prints its code before the deadline strikes, so the output has the code line but no
  // "paired with" line.
  EXPECT_TRUE(out.starts_with("Pairing code: 5-")) << out;
  EXPECT_EQ(out.find("paired with"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "host" / "peers.json"));

  testing::internal::CaptureStdout();
  auto client = run_on_io(kiv::client::pair_with_deadline(
      {relay.url(), "laptop", std::string(), "5-acid-acorn-zoom"}, dir.path / "client", 300ms));
  out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().chain(), "pairing timed out");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(dir.path / "client" / "hosts.json"));
  // The identity file is written before pairing completes and outlives the timeout; what must be
  // absent is the record of a paired host.
  EXPECT_TRUE(fs::exists(dir.path / "client" / "identity.json"));
}

TEST(PairDeadlineTest, ClientRejectsCodeWithoutNameplate) {
  TempDir dir;
  auto r = run_on_io(kiv::client::pair_command({"http://127.0.0.1:1", "laptop", std::string(), "acid"}, dir.path));
  ASSERT_FALSE(r);
  // Status 2 and the missing identity.json together show that a code without a number in front is
  // turned down before anything is written to disk.
  EXPECT_EQ(kiv::exit_status(r.error()), 2);
  EXPECT_EQ(r.error().chain().find("acid"), std::string::npos);  // the code is never echoed
  EXPECT_FALSE(fs::exists(dir.path / "identity.json"));
}
