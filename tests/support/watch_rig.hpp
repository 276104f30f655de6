#pragma once
// A file watch under test and what its tests need of the OS: how to tell
// that everything done to the directory has reached the watch, and how to
// change who may open the file (watch_rig.cpp; the per-OS pieces in
// watch_rig_linux.cpp and watch_rig_windows.cpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/file_watch.hpp"
#include "support/scratch.hpp"

namespace kiv::test {

using Wait = std::function<boost::asio::awaitable<Status>(FileWatch&)>;

// Runs `wait` on `w` until it ends (at most 10 s).
Status wait_for(boost::asio::io_context& io, FileWatch& w, const Wait& wait = next_change);

struct WatchRig {
  boost::asio::io_context io;
  TempDir dir;
  std::filesystem::path file = dir.path / "peers.json";
  std::optional<FileWatch> watch;
  // Where the OS hands a change to the loop only a while after the file
  // operation returned (Windows under Wine): a second watch on "marker" in
  // the same directory, whose change, once seen, comes after all before it.
  std::optional<FileWatch> marker_watch;
  int markers = 0;

  void start();
  // Everything done to the directory so far has reached the watch.
  void caught_up();
  // Whether a change is waiting once the watch has caught up. A wait that
  // finds nothing is cancelled again, which must lose nothing.
  std::optional<Status> change_waiting(const Wait& wait = next_change);
  Status next(const Wait& wait = next_change) { return wait_for(io, *watch, wait); }
};

// One way the file (or another in its directory) can change.
struct WatchCase {
  const char* what;
  std::function<void(const std::filesystem::path& file)> before;  // done before the watch starts
  std::function<void(const std::filesystem::path& file)> change;
  bool seen;
};

// Starts a fresh watch, finds nothing waiting, makes the change and finds it
// waiting or not, as the case says.
void check_watch_case(const WatchCase& c);

// Changes who may open `f` (the file's mode on Linux, its DACL on Windows).
void change_access(const std::filesystem::path& f);

// Undoes what would keep `f` from going with its directory (a read-only
// file on Windows); nothing to do on Linux.
void make_removable(const std::filesystem::path& f);

// Whether the OS tells a watch that its directory was removed (Wine keeps a
// removed directory until its last handle is closed, and tells nobody).
bool reports_a_removed_directory();

}  // namespace kiv::test
