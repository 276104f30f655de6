// The watch on Linux: its errors carry the C library's text of the reason.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "base/file_watch.hpp"
#include "support/scratch.hpp"

using namespace kiv;
namespace fs = std::filesystem;

TEST(FileWatchLinuxTest, AMissingDirectoryIsNamedWithTheSystemsReason) {
  kiv::test::TempDir dir;
  boost::asio::io_context io;
  kiv::test::spill(dir.path / "file", "x");
  const struct {
    fs::path file;
    const char* reason;
  } cases[] = {{dir.path / "absent" / "peers.json", "No such file or directory"},
               {dir.path / "file" / "peers.json", "Not a directory"}};
  for (const auto& c : cases) {
    auto made = watch_file(io.get_executor(), c.file);
    ASSERT_FALSE(made) << c.file;
    EXPECT_EQ(made.error().chain(), "watch " + c.file.string() + ": " + c.reason);
  }
}
