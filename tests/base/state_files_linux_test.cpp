// State files on Linux: owner-only modes on the files and the directories
// made for them, links and FIFOs at the temporary name, and the C library's
// text in the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/scratch.hpp"
#include "base/state_files.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(StateFilesTest, FilesAndTheDirectoriesMadeForThemAreOwnerOnly) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // New file in new directories; then an existing file of a wider mode, and
  // a stale temporary file of a wider mode: every save ends at 0600.
  const fs::path file = dir.path / "a" / "b" / "peers.json";
  ASSERT_TRUE(write_json_atomic(file, "[]"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path), 0750u);  // an existing directory is left as it is

  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(write_json_atomic(file, "[1]"));
  EXPECT_EQ(mode_of(file), 0600u);

  const fs::path tmp = dir.path / "a" / "b" / "peers.json.tmp";
  spill(tmp, "old");
  fs::permissions(tmp, fs::perms::all);
  ASSERT_TRUE(write_json_atomic(file, "{}"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), "{}");
}

TEST(StateFilesTest, TemporaryNameIsNeverFollowedOrBlockedOn) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  const fs::path tmp = dir.path / "peers.json.tmp";
  const fs::path elsewhere = dir.path / "elsewhere";
  spill(file, "[\"old\"]");
  spill(elsewhere, "untouched");

  // A link to an existing file, and one to where a new file would be made.
  for (const fs::path& target : {elsewhere, dir.path / "would-be-created"}) {
    fs::remove(tmp);
    fs::create_symlink(target, tmp);
    auto r = write_json_atomic(file, "[]");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().chain(), "write " + tmp.string() + ": refusing to follow a symbolic link");
    EXPECT_EQ(slurp(file), "[\"old\"]");
  }
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(dir.path / "would-be-created"));

  // A FIFO nobody reads would block a plain open for writing.
  fs::remove(tmp);
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  auto r = write_json_atomic(file, "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write " + tmp.string());
  EXPECT_EQ(slurp(file), "[\"old\"]");
}

// The C library's text of the reason is the cause.
TEST(StateFilesTest, FailuresCarryTheSystemsReason) {
  TempDir dir;
  fs::create_directory(dir.path / "peers.json.tmp");
  auto r = write_json_atomic(dir.path / "peers.json", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "write " + (dir.path / "peers.json.tmp").string() + ": Is a directory");

  fs::create_directory(dir.path / "d.json");
  auto dir_read = read_state_file(dir.path / "d.json");
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().chain(), "read " + (dir.path / "d.json").string() + ": Is a directory");
}
