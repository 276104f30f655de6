/*
 * Orders file changes by means of a second watch: start() opens both on one io, and caught_up()
 * writes the marker and waits for its change.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "support/files_windows.hpp"
#include "support/watch_rig.hpp"

namespace kiv::test {

void WatchRig::start() {
  auto made = watch_file(io.get_executor(), file);
  ASSERT_TRUE(made) << made.error().chain();
  watch.emplace(std::move(*made));
  auto marker = watch_file(io.get_executor(), file.parent_path() / "marker");
  ASSERT_TRUE(marker) << marker.error().chain();
  marker_watch.emplace(std::move(*marker));
}

void WatchRig::caught_up() {
  // Counting up gives each write a new text, "1" then "2".
  spill(file.parent_path() / "marker", std::to_string(++markers));
  // This runs the shared io, so the main watch's handlers get their turn too.
  auto seen = wait_for(io, *marker_watch);
  ASSERT_TRUE(seen) << seen.error().chain();
}

void change_access(const std::filesystem::path& f) { open_to_everyone(f); }

void make_removable(const std::filesystem::path& f) { ::SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL); }

bool reports_a_removed_directory() { return !under_wine(); }

}  // namespace kiv::test
