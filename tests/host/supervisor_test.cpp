// The sessions `run` keeps in step with the registry: which records stop and
// start on a change, and the supervisor doing it with stand-in sessions.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session.hpp"
#include "supervisor.hpp"
#include "support/run_until.hpp"
#include "support/scratch.hpp"
#include "support/ws_test_server.hpp"

using namespace kiv;
using namespace kiv::host;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Records named by letter: "b" is b's first pairing, "b2" the same client
// (name and channel) paired again with another key.
Peer record(const std::string& spec) {
  const std::string name = spec.substr(0, 1);
  return {name, "https://relay.example", "channel-" + name, "key-" + spec};
}
std::vector<Peer> records(const std::vector<std::string>& specs) {
  std::vector<Peer> out;
  for (const auto& s : specs) out.push_back(record(s));
  return out;
}
std::string spec_of(const Peer& p) {
  const std::string suffix = p.peer_pub.substr(std::string("key-").size() + 1);
  return p.name + suffix;
}

}  // namespace

TEST(SessionChangesTest, StopsWhatLeftAndStartsWhatCame) {
  struct Case {
    const char* why;
    std::vector<std::string> running, wanted;
    std::vector<std::string> stop, start;
  };
  const Case cases[] = {
      {"nothing changed", {"a", "b"}, {"a", "b"}, {}, {}},
      {"order alone is no change", {"a", "b"}, {"b", "a"}, {}, {}},
      {"unpaired", {"a", "b", "c"}, {"a", "c"}, {"b"}, {}},
      {"paired", {"a"}, {"a", "b"}, {}, {"b"}},
      {"paired again with another key", {"a", "b"}, {"a", "b2"}, {"b"}, {"b2"}},
      {"emptied", {"a", "b"}, {}, {"a", "b"}, {}},
      {"from nothing", {}, {"a", "b"}, {}, {"a", "b"}},
      {"one of two equal records left", {"a", "a"}, {"a"}, {"a"}, {}},
      {"an equal record came", {"a"}, {"a", "a"}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto running = records(c.running);
    const auto wanted = records(c.wanted);
    const SessionChanges changes = session_changes(running, wanted);
    std::vector<std::string> stop, start;
    for (std::size_t i : changes.stop) stop.push_back(spec_of(running.at(i)));
    for (std::size_t i : changes.start) start.push_back(spec_of(wanted.at(i)));
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(start, c.start);
  }
  // Another relay, channel or name is another client too.
  Peer moved = record("a");
  for (auto change : {&Peer::relay_url, &Peer::routing_id, &Peer::name}) {
    Peer other = moved;
    other.*change += "x";
    const auto changes = session_changes({moved}, {other});
    EXPECT_EQ(changes.stop, std::vector<std::size_t>{0});
    EXPECT_EQ(changes.start, std::vector<std::size_t>{0});
  }
}

namespace {

// Stand-in sessions that note what happens to them, on one loop with the
// supervisor. A session can be held at its end until the test lets it go.
struct SupervisorRig {
  SupervisorRig() { set_print_sink_for_tests(&kiv::test::CapturedLines::add); }
  ~SupervisorRig() { set_print_sink_for_tests(nullptr); }

  kiv::test::CapturedLines lines{"warn"};
  asio::io_context io;
  kiv::test::TempDir outer;
  fs::path dir = outer.path / "config";
  std::optional<RegistryWatch> watch;
  std::vector<std::string> events;  // "start b2", "stop b", "end b"
  std::map<std::string, std::shared_ptr<asio::steady_timer>> holds;  // by spec
  std::optional<Status> supervised;

  static asio::awaitable<void> session(Peer peer, std::shared_ptr<SessionControl> control, SupervisorRig& rig) {
    const std::string spec = spec_of(peer);
    rig.events.push_back("start " + spec);
    co_await stop_requested(*control);
    rig.events.push_back("stop " + spec);
    if (auto hold = rig.holds[spec]) (void)co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
    rig.events.push_back("end " + spec);
  }

  void start(const std::vector<std::string>& initial) {
    fs::create_directories(dir);
    ASSERT_TRUE(save_peers(dir, records(initial)));
    auto made = watch_registry(io.get_executor(), kPeerRegistry, dir, log::Scope("kiv_host"));
    ASSERT_TRUE(made);
    watch.emplace(std::move(*made));
    auto executors = [this] { return asio::any_io_executor(io.get_executor()); };
    auto task = [this](Peer peer, std::shared_ptr<SessionControl> control) {
      return session(std::move(peer), std::move(control), *this);
    };
    asio::co_spawn(io, supervise_sessions(*watch, records(initial), executors, task),
                   [this](std::exception_ptr, Status s) { supervised = std::move(s); });
  }
  void hold(const std::string& spec) {
    holds[spec] = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  }
  void release(const std::string& spec) { holds[spec]->cancel(); }

  bool run_until(const std::function<bool()>& done) { return kiv::test::run_until(io, done); }
  bool happened(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::size_t position(const std::string& event) const {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }
  bool run_until_happened(const std::vector<std::string>& wanted) {
    return run_until([&] { return std::all_of(wanted.begin(), wanted.end(), [&](auto& e) { return happened(e); }); });
  }
  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
  std::size_t lines_with(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  }
};

}  // namespace

// Unpairing stops that client's session alone; a client paired meanwhile is
// served at once; a broken save changes nothing; a client paired again with
// another key gets a new session once the old one has ended; an emptied
// registry stops everything, and the supervisor keeps following it.
TEST(SupervisorTest, KeepsTheSessionsInStepWithTheRegistry) {
  SupervisorRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start({"a", "b"}));
  ASSERT_TRUE(rig.run_until_happened({"start a", "start b"}));
  EXPECT_FALSE(rig.lines.has("paired; serving")) << "the clients served from the start are not announced";

  ASSERT_TRUE(save_peers(rig.dir, records({"b"})));
  ASSERT_TRUE(rig.run_until_happened({"end a"}));
  EXPECT_TRUE(rig.lines.has("client a unpaired"));
  ASSERT_TRUE(save_peers(rig.dir, records({"b", "c"})));
  ASSERT_TRUE(rig.run_until_happened({"start c"}));
  EXPECT_TRUE(rig.lines.has("client c paired; serving"));

  kiv::test::spill(rig.dir / "peers.json", "[{");
  ASSERT_TRUE(rig.run_until([&] { return rig.lines.has("registry not reloaded"); }));

  rig.hold("b");
  ASSERT_TRUE(save_peers(rig.dir, records({"b2", "c"})));
  ASSERT_TRUE(rig.run_until([&] { return rig.happened("stop b") && rig.lines.has("client b paired; serving"); }));
  EXPECT_LT(rig.lines.find("client b unpaired"), rig.lines.find("client b paired; serving"));
  // The old session still runs on the channel: the new one waits for it.
  EXPECT_FALSE(rig.happened("start b2"));
  rig.release("b");
  ASSERT_TRUE(rig.run_until_happened({"start b2"}));
  EXPECT_LT(rig.position("end b"), rig.position("start b2"));
  EXPECT_EQ(rig.count("start b"), 1u);
  EXPECT_EQ(rig.count("start c"), 1u);

  ASSERT_TRUE(save_peers(rig.dir, {}));
  ASSERT_TRUE(rig.run_until_happened({"end b2", "end c"}));
  ASSERT_TRUE(save_peers(rig.dir, records({"d"})));
  ASSERT_TRUE(rig.run_until_happened({"start d"}));
  EXPECT_FALSE(rig.supervised);

  // Without a registry to follow the supervisor ends, and says why.
  fs::remove_all(rig.dir);
  ASSERT_TRUE(rig.run_until([&] { return rig.supervised.has_value(); }));
  ASSERT_FALSE(*rig.supervised);
  EXPECT_NE(rig.supervised->error().chain().find("its directory was removed or moved"), std::string::npos);
}

// A session stopped before its predecessor on the channel has ended never
// starts.
TEST(SupervisorTest, ASessionStoppedWhileWaitingNeverStarts) {
  SupervisorRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start({"b"}));
  ASSERT_TRUE(rig.run_until_happened({"start b"}));
  rig.hold("b");
  ASSERT_TRUE(save_peers(rig.dir, records({"b2"})));
  ASSERT_TRUE(rig.run_until([&] { return rig.happened("stop b") && rig.lines.has("client b paired; serving"); }));
  ASSERT_TRUE(save_peers(rig.dir, records({"b3"})));
  ASSERT_TRUE(rig.run_until([&] { return rig.lines_with("client b paired; serving") == 2; }));
  rig.release("b");
  ASSERT_TRUE(rig.run_until_happened({"start b3"}));
  EXPECT_FALSE(rig.happened("start b2"));
}
