// Linux: the temporary file opened without following links and made 0600,
// fsync of the file and of its directory, rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/state_files.hpp"
#include "base/state_os.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the error close() gives (delayed write errors).
  std::error_code close() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0 && errno != EINTR) return last_os_error();
    return {};
  }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(last_os_error());
    }
    if (n == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. Filesystems that cannot sync a directory
// answer EINVAL; there is nothing more to do for them.
Status sync_directory(const fs::path& dir) {
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  Fd d(open_retrying(target.c_str(), O_RDONLY | O_DIRECTORY));
  if (d.fd < 0) return wrap(os_error(last_os_error()), "sync {}", target.string());
  if (::fsync(d.fd) != 0 && errno != EINVAL && errno != EROFS)
    return wrap(os_error(last_os_error()), "sync {}", target.string());
  return {};
}

// The temporary companion, opened for a fresh write. It is never followed
// when it is a symbolic link (whoever planted one would get the content
// written wherever it points), and a FIFO or device in its place is refused
// without blocking on it.
Result<Fd> open_temp(const fs::path& tmp) {
  auto fail = [&](Error cause) { return wrap(std::move(cause), "write {}", tmp.string()); };
  int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const std::error_code error = last_os_error();
    struct stat st {};
    if (error == std::errc::too_many_symbolic_link_levels && ::lstat(tmp.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(make_error("refusing to follow a symbolic link"));
    return fail(os_error(error));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(os_error(last_os_error()));
  if (!S_ISREG(st.st_mode)) return fail(make_error("not a regular file"));
  // A file left by an earlier run keeps its old mode on open(); tighten it
  // before the content goes in.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file.fd, 0600) != 0) return fail(os_error(last_os_error()));
  return file;
}

}  // namespace

Status write_and_replace(const fs::path& tmp, const fs::path& path, std::string_view bytes) {
  KIV_TRY(Fd file, open_temp(tmp));
  KIV_CHECK(write_all(file.fd, bytes));
  if (::fsync(file.fd) != 0) return os_error(last_os_error());
  if (auto ec = file.close()) return os_error(ec);

  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return wrap(os_error(last_os_error()), "rename to {}", path.string());
  return sync_directory(path.parent_path());
}

Result<std::optional<std::string>> read_state_file(const fs::path& path) {
  auto fail = [&](std::error_code ec) { return wrap(os_error(ec), "read {}", path.string()); };
  Fd file(open_retrying(path.c_str(), O_RDONLY));
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(last_os_error());
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxStateFileSize)
      return fail(std::make_error_code(std::errc::file_too_large));
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kiv
