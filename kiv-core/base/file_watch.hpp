#pragma once
// Tells a program that a file may have changed: written in place, replaced by
// a rename, created, removed or given other permissions. The file's directory
// is watched for the file's name, so a file that is always replaced whole (a
// new file renamed over the old one) stays watched.
//
// One source file per OS implements watch_file and next_change
// (file_watch_linux.cpp, file_watch_windows.cpp); settled_change is the same
// everywhere.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.hpp"

namespace kiv {

struct FileWatch {
  struct State;  // what the OS needs
  explicit FileWatch(std::unique_ptr<State> s);
  FileWatch(FileWatch&&) noexcept;
  FileWatch& operator=(FileWatch&&) noexcept;
  ~FileWatch();
  std::unique_ptr<State> state;
};

// Starts watching `file`, whose directory must exist. Changes from now on are
// seen, so whatever the file holds is best read after this. Every call on
// the watch is made on `ex`, which must be serial. Errors: "watch {file}" with
// the OS error (for example when the user's watch limit is reached).
Result<FileWatch> watch_file(const boost::asio::any_io_executor& ex, const std::filesystem::path& file);

// Completes once the file may have changed since the watch began or since
// the previous change was reported. Whatever the OS has queued is taken at
// once, so a burst of events already there is one change. Nothing is lost
// when the call is cancelled: a change it read counts for the next call.
// Fails for good once the file can no longer be watched (its directory was
// removed or moved).
boost::asio::awaitable<Status> next_change(FileWatch& watch);

// How long a burst of changes (an editor's save takes several steps, one of
// which may leave the file missing for a moment) is given to end.
struct SettleTimes {
  std::chrono::milliseconds quiet{100};    // a change counts once nothing followed for this long
  std::chrono::milliseconds longest{500};  // but never later than this after its first event
};

// The next change once it has settled: the one reported by next_change and
// every one that follows it closely, together.
boost::asio::awaitable<Status> settled_change(FileWatch& watch, SettleTimes times = {});

}  // namespace kiv
