// Windows: not yet. Until it is, a watch cannot be started, and callers that
// follow a file (the registry watch of `run`) report that they cannot.
#include "base/file_watch.hpp"
#include "base/text_windows.hpp"

namespace kiv {

// To come: the directory opened with FILE_LIST_DIRECTORY and
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, ReadDirectoryChangesW
// for names, size, last write and security, completions taken on the loop
// (asio's windows::overlapped_ptr or a stream handle), filtered by the
// file's name; ERROR_NOTIFY_ENUM_DIR (the buffer overflowed) counts as a
// change; the directory going away ends the watch for good.
struct FileWatch::State {};

FileWatch::FileWatch(std::unique_ptr<State> s) : state(std::move(s)) {}
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;
FileWatch::~FileWatch() = default;

Result<FileWatch> watch_file(const boost::asio::any_io_executor&, const std::filesystem::path& file) {
  return wrap(windows::not_yet("watching a file"), "watch {}", file.string());
}

boost::asio::awaitable<Status> next_change(FileWatch&) { co_return windows::not_yet("watching a file"); }

}  // namespace kiv
