// State files: the temporary name, whole replacement, the failures named by
// step and path, and reading that tells a missing file from a bad one. Who
// may open the files, and what is planted at the temporary name, each OS
// checks in its own file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/state_files.hpp"
#include "support/scratch.hpp"

using namespace kiv;
namespace fs = std::filesystem;

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

TEST(StateFilesTest, TempPathReplacesLastExtension) {
  EXPECT_EQ(temp_path_for("/c/peers.json"), fs::path("/c/peers.json.tmp"));
  EXPECT_EQ(temp_path_for("/c/identity.json"), fs::path("/c/identity.json.tmp"));
  EXPECT_EQ(temp_path_for("/c/name"), fs::path("/c/name.json.tmp"));
  EXPECT_EQ(temp_path_for("/c/a.b.c"), fs::path("/c/a.b.json.tmp"));
  EXPECT_EQ(temp_path_for("rel/x.json"), fs::path("rel/x.json.tmp"));
}

TEST(StateFilesTest, WriteCreatesMissingParentsAndReplacesWhole) {
  TempDir dir;
  const fs::path file = dir.path / "a" / "b" / "peers.json";
  ASSERT_TRUE(write_json_atomic(file, "[\n  1\n]"));
  EXPECT_EQ(slurp(file), "[\n  1\n]");
  ASSERT_TRUE(write_json_atomic(file, "[]"));
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_FALSE(fs::exists(dir.path / "a" / "b" / "peers.json.tmp"));
  // Content is written byte for byte, NULs included.
  ASSERT_TRUE(write_json_atomic(file, std::string_view("x\0y", 3)));
  EXPECT_EQ(slurp(file), std::string("x\0y", 3));
}

TEST(StateFilesTest, StaleTempFileDoesNotDisturbTheNextSave) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  spill(dir.path / "peers.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(write_json_atomic(file, "[]"));
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_FALSE(fs::exists(dir.path / "peers.json.tmp"));
}

// The system's own reason is the cause (its text on Linux is checked in
// state_files_linux_test.cpp).
TEST(StateFilesTest, FailuresNameTheStepAndPath) {
  TempDir dir;
  // The parent of the config directory is a regular file.
  spill(dir.path / "file", "x");
  auto r = write_json_atomic(dir.path / "file" / "sub" / "peers.json", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "create " + (dir.path / "file" / "sub").string());
  ASSERT_TRUE(r.error().cause);

  // The temporary file cannot be created: a directory is in its place.
  fs::create_directory(dir.path / "peers.json.tmp");
  r = write_json_atomic(dir.path / "peers.json", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write " + (dir.path / "peers.json.tmp").string());
  EXPECT_TRUE(r.error().cause);
  EXPECT_FALSE(fs::exists(dir.path / "peers.json"));

  // The rename fails: the target is a non-empty directory. The temporary
  // file stays behind with the new content.
  fs::create_directories(dir.path / "busy.json" / "inside");
  r = write_json_atomic(dir.path / "busy.json", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rename to " + (dir.path / "busy.json").string());
  EXPECT_TRUE(r.error().cause);
  EXPECT_EQ(slurp(dir.path / "busy.json.tmp"), "[]");

  for (const char* bad : {"", "/"}) {
    r = write_json_atomic(bad, "[]");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain(), "bad path");
  }
}

TEST(StateFilesTest, ReadDistinguishesMissingFromUnreadable) {
  TempDir dir;
  // Missing, also with its directory, is nothing.
  for (const fs::path& missing : {dir.path / "nope.json", dir.path / "nowhere" / "nope.json"}) {
    auto read = read_state_file(missing);
    ASSERT_TRUE(read) << missing;
    EXPECT_FALSE(read->has_value());
  }

  spill(dir.path / "x.json", "[1]");
  auto present = read_state_file(dir.path / "x.json");
  ASSERT_TRUE(present);
  EXPECT_EQ(**present, "[1]");

  fs::create_directory(dir.path / "d.json");
  auto dir_read = read_state_file(dir.path / "d.json");
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().message, "read " + (dir.path / "d.json").string());
  EXPECT_TRUE(dir_read.error().cause);
}
