// Watching one file of a directory, what only Windows has: file attributes,
// names that differ in letter case only, and a read still pending when the
// watch goes.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "base/file_watch.hpp"
#include "support/scratch.hpp"
#include "support/watch_rig.hpp"

using namespace kiv;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::WatchCase;
using kiv::test::spill;

void set_read_only(const fs::path& f) { ASSERT_TRUE(::SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY)); }

}  // namespace

TEST(FileWatchWindowsTest, ReportsChangesOfTheFileOnly) {
  const WatchCase cases[] = {
      {"made read-only", [](const fs::path& f) { spill(f, "[1]"); }, set_read_only, true},
      {"its name in other letter case", nullptr, [](const fs::path& f) { spill(f.parent_path() / "PEERS.JSON", "[]"); },
       true},
  };
  for (const auto& c : cases) kiv::test::check_watch_case(c);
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
