// Watching one file of a directory: which changes are reported, that a burst
// is one change, that a cancelled wait loses nothing, and the end of the
// watch. What the OS does differently is in support/watch_rig_*.cpp.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/file_watch.hpp"
#include "base/state_files.hpp"
#include "support/scratch.hpp"
#include "support/watch_rig.hpp"

using namespace kiv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::WatchCase;
using kiv::test::WatchRig;
using kiv::test::spill;

}  // namespace

// Every way the file can change is seen; changes of other files in the same
// directory (the temporary file of a save, the identity) are not.
TEST(FileWatchTest, ReportsChangesOfTheFileOnly) {
  auto write_atomically = [](const fs::path& f) { ASSERT_TRUE(write_json_atomic(f, "[]")); };
  auto write_in_place = [](const fs::path& f) { spill(f, "[1]"); };
  const WatchCase cases[] = {
      {"replaced by a rename", write_in_place, write_atomically, true},
      {"created by a rename", nullptr, write_atomically, true},
      {"written in place", write_in_place, write_in_place, true},
      {"created in place", nullptr, write_in_place, true},
      {"removed", write_in_place, [](const fs::path& f) { fs::remove(f); }, true},
      {"renamed away", write_in_place, [](const fs::path& f) { fs::rename(f, f.parent_path() / "old.json"); }, true},
      {"its access changed", write_in_place, kiv::test::change_access, true},
      {"another file saved", nullptr,
       [](const fs::path& f) { ASSERT_TRUE(write_json_atomic(f.parent_path() / "identity.json", "{}")); }, false},
      {"a longer name", nullptr, [](const fs::path& f) { spill(f.parent_path() / "peers.json.bak", "[]"); }, false},
      {"a file in a subdirectory", nullptr,
       [](const fs::path& f) { spill(f.parent_path() / "sub" / "peers.json", "[]"); }, false},
  };
  for (const auto& c : cases) kiv::test::check_watch_case(c);
}

// A burst of saves that came while nobody waited is one change, and the watch
// then waits for the next one.
TEST(FileWatchTest, ABurstIsOneChange) {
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
TEST(FileWatchTest, SettledChangeEndsByEitherLimit) {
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

TEST(FileWatchTest, EndsWhenTheDirectoryGoes) {
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    if (!moved && !kiv::test::reports_a_removed_directory()) {
      std::cout << "[ SKIPPED  ] a removed directory: this OS does not report it\n";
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
      auto outcome = kiv::test::wait_for(io, *made);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().chain(), "watch " + file.string() + ": its directory was removed or moved");
    }
  }
}

// The system's own reason is the cause (its text on Linux is checked in
// file_watch_linux_test.cpp).
TEST(FileWatchTest, AMissingDirectoryOrAFileInItsPlaceCannotBeWatched) {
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
