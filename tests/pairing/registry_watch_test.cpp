// A registry followed while it changes: each save gives the records it holds,
// a broken file is passed over with a warning until it is fixed, a missing
// file is an empty registry, and the end of the watch ends the following.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pairing/registry_watch.hpp"
#include "support/run_until.hpp"
#include "support/scratch.hpp"
#include "support/ws_test_server.hpp"

using namespace kiv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using kiv::test::spill;
using kiv::test::TempDir;

Peer peer(std::string name) { return {std::move(name), "https://r.example", "rid-" + name, "key-" + name}; }

struct FollowRig {
  kiv::test::CapturedLines lines{"warn"};
  asio::io_context io;
  TempDir outer;
  fs::path dir = outer.path / "config";
  std::optional<RegistryWatch> watch;
  std::optional<Result<std::vector<Peer>>> got;

  FollowRig() {
    fs::create_directories(dir);
    auto made = watch_registry(io.get_executor(), kPeerRegistry, dir, log::Scope("test"));
    EXPECT_TRUE(made);
    if (made) watch.emplace(std::move(*made));
  }
  bool run_until(const std::function<bool()>& done) { return kiv::test::run_until(io, done); }
  void follow() {
    got.reset();
    asio::co_spawn(io, next_records(*watch), [this](std::exception_ptr, Result<std::vector<Peer>> r) {
      got = std::move(r);
    });
  }
  std::optional<Result<std::vector<Peer>>> next() {
    follow();
    run_until([&] { return got.has_value(); });
    return std::move(got);
  }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (auto at = lines.find("registry not reloaded"); at != std::string::npos;
         at = lines.find("registry not reloaded", at + 1))
      ++n;
    return n;
  }
};

}  // namespace

TEST(RegistryWatchTest, FollowsSavesAndPassesOverABrokenFile) {
  FollowRig rig;
  ASSERT_TRUE(rig.watch);
  ASSERT_TRUE(save_peers(rig.dir, {peer("a"), peer("b")}));
  auto first = rig.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (std::vector<Peer>{peer("a"), peer("b")}));

  // Half-way through a hand edit: the records stay as they were, one warning
  // names the problem, and the fixed file is taken.
  rig.follow();
  spill(rig.dir / "peers.json", "[{\"name\": \"a\"");
  ASSERT_TRUE(rig.run_until([&] { return rig.warnings() == 1; }));
  EXPECT_TRUE(rig.lines.has("registry not reloaded, going on with the peers read before: parse " +
                            (rig.dir / "peers.json").string()));
  EXPECT_FALSE(rig.got);
  ASSERT_TRUE(save_peers(rig.dir, {peer("b")}));
  ASSERT_TRUE(rig.run_until([&] { return rig.got.has_value(); }));
  ASSERT_TRUE(*rig.got);
  EXPECT_EQ(**rig.got, std::vector<Peer>{peer("b")});
  EXPECT_EQ(rig.warnings(), 1u);

  // Removed: no paired devices.
  fs::remove(rig.dir / "peers.json");
  auto removed = rig.next();
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE((*removed)->empty());

  // The directory goes: nothing can be followed any more.
  fs::remove_all(rig.dir);
  auto ended = rig.next();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().chain(),
            "watch " + (rig.dir / "peers.json").string() + ": its directory was removed or moved");
}
