// Watching one file of a directory: which changes are reported, that a burst
// is one change, that a cancelled wait loses nothing, and the end of the
// watch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/file_watch.hpp"
#include "base/state_files.hpp"
#include "support/run_until.hpp"
#include "support/scratch.hpp"

using namespace kiv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::spill;

struct WatchRig {
  asio::io_context io;
  TempDir dir;
  fs::path file = dir.path / "peers.json";
  std::optional<FileWatch> watch;

  void start() {
    auto made = watch_file(io.get_executor(), file);
    ASSERT_TRUE(made) << made.error().chain();
    watch.emplace(std::move(*made));
  }

  // Whether a change is waiting right now: what the OS has queued is in the
  // inotify descriptor as soon as the file operation returns, so one pass of
  // the loop over the ready work decides. A wait that finds nothing is
  // cancelled again, which must lose nothing.
  std::optional<Status> change_waiting(std::function<asio::awaitable<Status>(FileWatch&)> wait = next_change) {
    std::optional<Status> outcome;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, wait(*watch), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status s) {
                     outcome = e ? Status(make_error("exception")) : std::move(s);
                   }));
    io.restart();
    io.poll();
    if (outcome) return outcome;
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    EXPECT_TRUE(outcome.has_value()) << "a cancelled wait did not end";
    return std::nullopt;
  }

  // The next change, waited for (at most 10 s).
  Status next(std::function<asio::awaitable<Status>(FileWatch&)> wait = next_change) {
    std::optional<Status> outcome;
    asio::co_spawn(io, wait(*watch), [&](std::exception_ptr e, Status s) {
      outcome = e ? Status(make_error("exception")) : std::move(s);
    });
    if (!kiv::test::run_until(io, [&] { return outcome.has_value(); })) return make_error("no change within 10 s");
    return *outcome;
  }
};

}  // namespace

// Every way the file can change is seen; changes of other files in the same
// directory (the temporary file of a save, the identity) are not.
TEST(FileWatchTest, ReportsChangesOfTheFileOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> before;  // done before the watch starts
    std::function<void(const fs::path& file)> change;
    bool seen;
  };
  auto write_atomically = [](const fs::path& f) { ASSERT_TRUE(write_json_atomic(f, "[]")); };
  auto write_in_place = [](const fs::path& f) { spill(f, "[1]"); };
  const Case cases[] = {
      {"replaced by a rename", write_in_place, write_atomically, true},
      {"created by a rename", nullptr, write_atomically, true},
      {"written in place", write_in_place, write_in_place, true},
      {"created in place", nullptr, write_in_place, true},
      {"removed", write_in_place, [](const fs::path& f) { fs::remove(f); }, true},
      {"renamed away", write_in_place, [](const fs::path& f) { fs::rename(f, f.parent_path() / "old.json"); }, true},
      {"made unreadable", write_in_place, [](const fs::path& f) { ::chmod(f.c_str(), 0); }, true},
      {"another file saved", nullptr, [](const fs::path& f) { ASSERT_TRUE(write_json_atomic(f.parent_path() / "identity.json", "{}")); },
       false},
      {"a longer name", nullptr, [](const fs::path& f) { spill(f.parent_path() / "peers.json.bak", "[]"); }, false},
      {"a file in a subdirectory", nullptr,
       [](const fs::path& f) { spill(f.parent_path() / "sub" / "peers.json", "[]"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WatchRig rig;
    if (c.before) c.before(rig.file);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    EXPECT_FALSE(rig.change_waiting()) << "a change before any";
    c.change(rig.file);
    auto waiting = rig.change_waiting();
    EXPECT_EQ(waiting.has_value(), c.seen);
    if (waiting) {
      EXPECT_TRUE(*waiting) << waiting->error().chain();
    }
  }
}

// A burst of saves that came while nobody waited is one change, and the watch
// then waits for the next one.
TEST(FileWatchTest, ABurstIsOneChange) {
  WatchRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_json_atomic(rig.file, std::to_string(i)));
  EXPECT_TRUE(rig.next());
  EXPECT_FALSE(rig.change_waiting());
  ASSERT_TRUE(write_json_atomic(rig.file, "[]"));
  EXPECT_TRUE(rig.next());
}

// A settled change is reported once the burst is over, by whichever limit
// comes first, and leaves nothing behind.
TEST(FileWatchTest, SettledChangeEndsByEitherLimit) {
  const SettleTimes limits[] = {{0ms, 10min}, {10min, 0ms}, {100ms, 500ms}};
  for (const auto times : limits) {
    WatchRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(write_json_atomic(rig.file, "[]"));
    fs::remove(rig.file);
    spill(rig.file, "[]");
    EXPECT_TRUE(rig.next([times](FileWatch& w) { return settled_change(w, times); }));
    EXPECT_FALSE(rig.change_waiting());
  }
}

TEST(FileWatchTest, EndsWhenTheDirectoryGoes) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    TempDir outer;
    WatchRig rig;
    rig.file = outer.path / "config" / "peers.json";
    fs::create_directories(rig.file.parent_path());
    ASSERT_NO_FATAL_FAILURE(rig.start());
    if (moved)
      fs::rename(rig.file.parent_path(), outer.path / "elsewhere");
    else
      fs::remove_all(rig.file.parent_path());
    auto outcome = rig.next();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain(), "watch " + rig.file.string() + ": its directory was removed or moved");
    // And stays ended.
    EXPECT_FALSE(rig.next());
  }
}

TEST(FileWatchTest, AMissingDirectoryCannotBeWatched) {
  TempDir dir;
  asio::io_context io;
  const fs::path file = dir.path / "absent" / "peers.json";
  auto made = watch_file(io.get_executor(), file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain(), "watch " + file.string() + ": No such file or directory");
}
