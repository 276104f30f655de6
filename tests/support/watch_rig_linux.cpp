#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/watch_rig.hpp"

namespace kiv::test {

void WatchRig::start() {
  auto made = watch_file(io.get_executor(), file);
  ASSERT_TRUE(made) << made.error().chain();
  watch.emplace(std::move(*made));
}

// What inotify has queued is in its descriptor as soon as the file operation
// returns, so one pass of the loop over the ready work decides.
void WatchRig::caught_up() {}

void change_access(const std::filesystem::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0), 0) << f; }

void make_removable(const std::filesystem::path&) {}

bool reports_a_removed_directory() { return true; }

}  // namespace kiv::test
