// Watching one file of a directory on Windows: which changes are reported,
// that a burst is one change, that a cancelled wait loses nothing, and the
// end of the watch.
//
// The OS may hand a change to the loop a little after the file operation
// returned (it does under Wine), so whether a change is waiting is decided
// only once a second watch on the same directory has seen a later change of
// another file: by then the first watch has been told everything before it.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "base/file_watch.hpp"
#include "base/state_files.hpp"
#include "support/run_until.hpp"
#include "support/files_windows.hpp"
#include "support/scratch.hpp"

using namespace kiv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::open_to_everyone;
using kiv::test::under_wine;
using kiv::test::spill;

using Wait = std::function<asio::awaitable<Status>(FileWatch&)>;

struct WatchRig {
  asio::io_context io;
  TempDir dir;
  fs::path file = dir.path / "peers.json";
  std::optional<FileWatch> watch;
  std::optional<FileWatch> marker_watch;  // on "marker" in the same directory

  void start() {
    auto made = watch_file(io.get_executor(), file);
    ASSERT_TRUE(made) << made.error().chain();
    watch.emplace(std::move(*made));
    auto marker = watch_file(io.get_executor(), file.parent_path() / "marker");
    ASSERT_TRUE(marker) << marker.error().chain();
    marker_watch.emplace(std::move(*marker));
  }

  Status wait_for(FileWatch& w, const Wait& wait) {
    std::optional<Status> outcome;
    asio::co_spawn(io, wait(w), [&](std::exception_ptr e, Status s) {
      outcome = e ? Status(make_error("exception")) : std::move(s);
    });
    if (!kiv::test::run_until(io, [&] { return outcome.has_value(); })) return make_error("no change within 10 s");
    return *outcome;
  }

  // Everything done to the directory so far has reached the watch.
  void caught_up() {
    spill(file.parent_path() / "marker", std::to_string(++markers));
    auto seen = wait_for(*marker_watch, next_change);
    ASSERT_TRUE(seen) << seen.error().chain();
  }
  int markers = 0;

  // Whether a change is waiting once the watch has caught up. A wait that
  // finds nothing is cancelled again, which must lose nothing.
  std::optional<Status> change_waiting(const Wait& wait = next_change) {
    caught_up();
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

  Status next(const Wait& wait = next_change) { return wait_for(*watch, wait); }
};

void set_read_only(const fs::path& f) { ASSERT_TRUE(::SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY)); }

}  // namespace

// Every way the file can change is seen; changes of other files in the same
// directory (the temporary file of a save, the identity) are not.
TEST(FileWatchWindowsTest, ReportsChangesOfTheFileOnly) {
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
      {"made read-only", write_in_place, set_read_only, true},
      {"given another DACL", write_in_place, open_to_everyone, true},
      {"its name in other letter case", nullptr, [](const fs::path& f) { spill(f.parent_path() / "PEERS.JSON", "[]"); },
       true},
      {"another file saved", nullptr,
       [](const fs::path& f) { ASSERT_TRUE(write_json_atomic(f.parent_path() / "identity.json", "{}")); }, false},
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
    ::SetFileAttributesW(rig.file.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only file would outlive the folder
  }
}

// A burst of saves that came while nobody waited is one change, and the watch
// then waits for the next one.
TEST(FileWatchWindowsTest, ABurstIsOneChange) {
  WatchRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_json_atomic(rig.file, std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(rig.caught_up());
  EXPECT_TRUE(rig.next());
  EXPECT_FALSE(rig.change_waiting());
  ASSERT_TRUE(write_json_atomic(rig.file, "[]"));
  EXPECT_TRUE(rig.next());
}

// A settled change is reported once the burst is over, by whichever limit
// comes first, and leaves nothing behind.
TEST(FileWatchWindowsTest, SettledChangeEndsByEitherLimit) {
  const SettleTimes limits[] = {{0ms, 10min}, {10min, 0ms}, {100ms, 500ms}};
  for (const auto times : limits) {
    WatchRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(write_json_atomic(rig.file, "[]"));
    fs::remove(rig.file);
    spill(rig.file, "[]");
    ASSERT_NO_FATAL_FAILURE(rig.caught_up());
    EXPECT_TRUE(rig.next([times](FileWatch& w) { return settled_change(w, times); }));
    EXPECT_FALSE(rig.change_waiting());
  }
}

TEST(FileWatchWindowsTest, EndsWhenTheDirectoryGoes) {
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    // Wine keeps a removed directory until its last handle is closed, and
    // tells nobody meanwhile; Windows fails the pending read.
    if (!moved && under_wine()) {
      std::cout << "[ SKIPPED  ] a removed directory: Wine does not report it\n";
      continue;
    }
    TempDir outer;
    asio::io_context io;
    const fs::path file = outer.path / "config" / "peers.json";
    fs::create_directories(file.parent_path());
    auto made = watch_file(io.get_executor(), file);
    ASSERT_TRUE(made) << made.error().chain();
    if (moved)
      fs::rename(file.parent_path(), outer.path / "elsewhere");
    else
      fs::remove_all(file.parent_path());
    for (int twice = 0; twice < 2; ++twice) {  // and stays ended
      std::optional<Status> outcome;
      asio::co_spawn(io, next_change(*made), [&](std::exception_ptr e, Status s) {
        outcome = e ? Status(make_error("exception")) : std::move(s);
      });
      ASSERT_TRUE(kiv::test::run_until(io, [&] { return outcome.has_value(); }));
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().chain(), "watch " + file.string() + ": its directory was removed or moved");
    }
  }
}

TEST(FileWatchWindowsTest, AMissingDirectoryOrAFileInItsPlaceCannotBeWatched) {
  TempDir dir;
  asio::io_context io;
  spill(dir.path / "file", "x");
  for (const fs::path& file : {dir.path / "absent" / "peers.json", dir.path / "file" / "peers.json"}) {
    auto made = watch_file(io.get_executor(), file);
    ASSERT_FALSE(made) << file;
    EXPECT_EQ(made.error().message, "watch " + file.string());
    EXPECT_TRUE(made.error().cause);
  }
}

// A watch dropped while a read is pending, and its loop run on: the read's
// late completion touches nothing that is gone.
TEST(FileWatchWindowsTest, DroppedWhileReading) {
  asio::io_context io;
  TempDir dir;
  {
    auto made = watch_file(io.get_executor(), dir.path / "peers.json");
    ASSERT_TRUE(made) << made.error().chain();
  }
  spill(dir.path / "peers.json", "[]");
  io.poll();
  auto again = watch_file(io.get_executor(), dir.path / "peers.json");
  ASSERT_TRUE(again) << again.error().chain();
}
