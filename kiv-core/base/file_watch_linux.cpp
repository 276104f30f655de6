// Linux: inotify on the file's directory, filtered by the file's name.
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/await.hpp"
#include "base/file_watch.hpp"

namespace asio = boost::asio;

namespace kiv {

namespace {

// What happens to the file: created, written and closed, renamed into place
// or away, removed, its mode changed (a file made readable again).
constexpr std::uint32_t kFileEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
// What ends the watch: the directory removed, moved, or its file system unmounted.
constexpr std::uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

struct FileWatch::State {
  State(const asio::any_io_executor& ex, std::filesystem::path f)
      : inotify(ex), file(std::move(f)), name(file.filename().string()) {}

  asio::posix::stream_descriptor inotify;
  std::filesystem::path file;
  std::string name;
  bool changed = false;  // read but not yet reported
  bool gone = false;     // the directory is no longer watched
  // Room for many events; the kernel hands out whole events only, and one
  // with the longest name must fit.
  alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;

  void take(std::size_t size) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name_at = buffer.data() + at + sizeof event;
      at += sizeof event + event.len;
      if (at > size) break;  // never: the kernel writes whole events
      // Events were dropped: any of them may have been about the file.
      if (event.mask & IN_Q_OVERFLOW) changed = true;
      if (event.mask & kDirectoryGone) gone = true;
      if (event.len == 0 || !(event.mask & kFileEvents)) continue;
      if (std::string_view(name_at, ::strnlen(name_at, event.len)) == name) changed = true;
    }
  }

  // Takes whatever is queued without waiting.
  Status drain() {
    for (;;) {
      const ssize_t n = ::read(inotify.native_handle(), buffer.data(), buffer.size());
      if (n > 0) {
        take(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Ok{};
      return os_error(std::error_code(n < 0 ? errno : EIO, std::generic_category()));
    }
  }

  Error gone_error() const {
    return wrap(make_error("its directory was removed or moved"), "watch {}", file.string());
  }
};

FileWatch::FileWatch(std::unique_ptr<State> s) : state(std::move(s)) {}
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;
FileWatch::~FileWatch() = default;

Result<FileWatch> watch_file(const asio::any_io_executor& ex, const std::filesystem::path& file) {
  auto fail = [&](int error) {
    Error cause = os_error({error, std::generic_category()});
    // What the kernel says at its per-user limits (fs.inotify.max_user_instances
    // and max_user_watches) names neither.
    if (error == EMFILE || error == ENOSPC) cause = wrap(std::move(cause), "the user's limit of file watches is reached");
    return wrap(std::move(cause), "watch {}", file.string());
  };
  if (file.filename().empty()) return wrap(make_error("not a file name"), "watch {}", file.string());
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(errno);
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (::inotify_add_watch(fd, dir.c_str(), kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  auto state = std::make_unique<FileWatch::State>(ex, file);
  boost::system::error_code ec;
  state->inotify.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return wrap(os_error(ec), "watch {}", file.string());
  }
  return FileWatch(std::move(state));
}

asio::awaitable<Status> next_change(FileWatch& watch) {
  FileWatch::State& s = *watch.state;
  for (;;) {
    if (s.changed) {
      // The rest of a burst goes with this change.
      KIV_CO_CHECK(s.drain());
      s.changed = false;
      co_return Ok{};
    }
    if (s.gone) co_return s.gone_error();
    // A read rather than a readiness wait: the reactor is edge-triggered,
    // and a read also catches what arrived before it was queued.
    auto [ec, n] = co_await s.inotify.async_read_some(asio::buffer(s.buffer), await_tuple);
    if (!ec) s.take(n);
    // Cancelled (a race lost): what the read brought waits for the next call.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return make_error("cancelled");
    if (ec) co_return wrap(os_error(ec), "watch {}", s.file.string());
  }
}

}  // namespace kiv
