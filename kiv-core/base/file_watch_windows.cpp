// Windows: ReadDirectoryChangesW on the file's directory, filtered by the
// file's name, its completions taken on the loop through the I/O completion
// port. A second watch on the directory above sees the directory itself go
// (removed, or moved: a moved directory's handle keeps reporting what
// happens inside it, under its new name).
//
// One read is kept pending for the life of the watch, whoever waits: a
// cancelled next_change only stops waiting, and the changes the OS reports
// meanwhile are all counted.
#include <windows.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/post.hpp>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/await.hpp"
#include "base/file_watch.hpp"
#include "base/text_windows.hpp"

namespace asio = boost::asio;

namespace kiv {

namespace {

// What happens to the file: created, renamed into place or away, removed,
// written (size, last write), its attributes or its DACL changed.
constexpr DWORD kFileChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;

// File names compare as the file system does: without regard to case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// A directory opened for listing its changes; it can still be removed or
// renamed by others while it is open.
HANDLE open_directory(const std::filesystem::path& dir, DWORD access) {
  return ::CreateFileW(dir.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// One directory whose changes are read, and the name they are filtered by.
struct Reader {
  explicit Reader(const asio::any_io_executor& ex) : handle(ex) {}
  asio::windows::stream_handle handle;
  std::wstring name;
  DWORD filter = 0;
  // FILE_NOTIFY_INFORMATION records are DWORD aligned; 64 KiB is the most a
  // network share takes.
  alignas(DWORD) std::array<unsigned char, 64 * 1024> buffer{};

  // Whether the records of a completed read name the file.
  bool names_it(std::size_t size) const {
    for (std::size_t at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= size;) {
      FILE_NOTIFY_INFORMATION record;
      std::memcpy(&record, buffer.data() + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      const std::size_t name_at = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
      if (name_at + record.FileNameLength > size) break;  // never: the OS writes whole records
      std::wstring record_name(record.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(record_name.data(), buffer.data() + name_at, record.FileNameLength);
      if (same_name(record_name, name)) return true;
      if (record.NextEntryOffset == 0) break;
      at += record.NextEntryOffset;
    }
    return false;
  }
};

}  // namespace

// Shared with the pending reads, which may complete after the watch is gone.
struct Watched : std::enable_shared_from_this<Watched> {
  Watched(const asio::any_io_executor& ex, std::filesystem::path f)
      : file(std::move(f)), wake(ex), directory(ex), parent(ex) {}

  std::filesystem::path file;
  std::filesystem::path dir;
  FileId dir_id;
  asio::steady_timer wake;  // cancelled when a change or the end comes
  Reader directory;
  Reader parent;
  bool has_parent = false;
  bool changed = false;  // read but not yet reported
  bool gone = false;     // the directory is no longer watched
  bool closed = false;   // the watch was dropped

  void notify() { wake.cancel(); }

  // Whether the directory at the path is still the one being watched.
  bool still_there() const {
    windows::Handle now(open_directory(dir, 0));
    if (!now) return false;
    auto id = id_of(now.h);
    return id && *id == dir_id;
  }

  void end() {
    gone = true;
    boost::system::error_code ignored;
    directory.handle.close(ignored);
    if (has_parent) parent.handle.close(ignored);
    notify();
  }

  void read(Reader& r) {
    if (closed || gone) return;
    asio::windows::overlapped_ptr op(
        wake.get_executor(), [self = shared_from_this(), &r](boost::system::error_code ec, std::size_t n) {
          self->completed(r, ec, n);
        });
    DWORD ignored = 0;
    if (::ReadDirectoryChangesW(r.handle.native_handle(), r.buffer.data(), static_cast<DWORD>(r.buffer.size()),
                                FALSE, r.filter, &ignored, op.get(), nullptr)) {
      op.release();
    } else {
      op.complete(boost::system::error_code(static_cast<int>(::GetLastError()), asio::error::get_system_category()),
                  0);
    }
  }

  void completed(Reader& r, boost::system::error_code ec, std::size_t n) {
    if (closed || gone) return;
    const bool about_directory = &r == &parent;
    if (ec == asio::error::operation_aborted) return;
    if (ec && ec.value() != ERROR_NOTIFY_ENUM_DIR) {
      // The directory cannot be read any more: removed (delete pending), or
      // its volume went.
      end();
      return;
    }
    // No records: more came than the buffer held, and any of them may have
    // been about the file (or the directory).
    const bool about_it = ec || n == 0 || r.names_it(n);
    if (about_it && about_directory) {
      if (!still_there()) {
        end();
        return;
      }
    } else if (about_it) {
      changed = true;
      notify();
    }
    read(r);
  }

  void close() {
    closed = true;
    boost::system::error_code ignored;
    directory.handle.close(ignored);
    parent.handle.close(ignored);
    wake.cancel();
  }

  Error gone_error() const {
    return wrap(make_error("its directory was removed or moved"), "watch {}", file.string());
  }
};

struct FileWatch::State {
  std::shared_ptr<Watched> watched;
  ~State() {
    if (watched) watched->close();
  }
};

FileWatch::FileWatch(std::unique_ptr<State> s) : state(std::move(s)) {}
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;
FileWatch::~FileWatch() = default;

Result<FileWatch> watch_file(const asio::any_io_executor& ex, const std::filesystem::path& file) {
  auto fail = [&](Error cause) { return wrap(std::move(cause), "watch {}", file.string()); };
  if (file.filename().empty()) return fail(make_error("not a file name"));
  auto w = std::make_shared<Watched>(ex, file);
  w->dir = file.parent_path();
  if (w->dir.empty()) w->dir = ".";
  windows::Handle dir(open_directory(w->dir, FILE_LIST_DIRECTORY));
  if (!dir) return fail(windows::last_error());
  auto id = id_of(dir.h);
  if (!id) return fail(windows::last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(dir.h, FileAttributeTagInfo, &tag, sizeof tag)) return fail(windows::last_error());
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(os_error(std::make_error_code(std::errc::not_a_directory)));
  w->dir_id = *id;

  // The directory above, for the directory's own name. A drive's root has
  // none, and one the user may not list is done without: the watch then
  // cannot tell that its directory was moved, and goes on.
  std::error_code absolute_error;
  std::filesystem::path absolute = std::filesystem::absolute(w->dir, absolute_error).lexically_normal();
  if (absolute.filename().empty() && absolute.has_relative_path()) absolute = absolute.parent_path();  // "dir\."
  windows::Handle above;
  if (!absolute_error && absolute.has_relative_path())
    above = windows::Handle(open_directory(absolute.parent_path(), FILE_LIST_DIRECTORY));

  boost::system::error_code ec;
  w->directory.name = file.filename().wstring();
  w->directory.filter = kFileChanges;
  w->directory.handle.assign(dir.h, ec);
  if (ec) return fail(os_error(ec));
  dir.release();
  if (above) {
    w->parent.name = absolute.filename().wstring();
    w->parent.filter = FILE_NOTIFY_CHANGE_DIR_NAME;
    w->parent.handle.assign(above.h, ec);
    if (ec) return fail(os_error(ec));
    above.release();
    w->has_parent = true;
  }
  w->wake.expires_at(asio::steady_timer::time_point::max());
  // Started here, so that what happens from now on is seen.
  w->read(w->directory);
  if (w->has_parent) w->read(w->parent);
  auto state = std::make_unique<FileWatch::State>();
  state->watched = std::move(w);
  return FileWatch(std::move(state));
}

asio::awaitable<Status> next_change(FileWatch& watch) {
  Watched& w = *watch.state->watched;
  for (;;) {
    if (w.changed) {
      // The rest of a burst goes with this change: what the OS completed
      // already is taken before the change is reported.
      co_await asio::post(w.wake.get_executor(), asio::deferred);
      w.changed = false;
      co_return Ok{};
    }
    if (w.gone) co_return w.gone_error();
    // Woken by a completion (the timer never expires by itself) or by a
    // cancellation of this call, which loses nothing: the reads go on.
    w.wake.expires_at(asio::steady_timer::time_point::max());
    co_await w.wake.async_wait(await_tuple);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return make_error("cancelled");
  }
}

}  // namespace kiv
