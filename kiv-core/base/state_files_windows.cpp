// Windows: the temporary file opened without following a reparse point and
// given the owner-only DACL, flushed, and moved over the file with
// MoveFileExW (replace, write-through).
#include <windows.h>

#include <utility>

#include "base/owner_only_windows.hpp"
#include "base/state_files.hpp"
#include "base/state_os.hpp"
#include "base/text_windows.hpp"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The temporary companion, made afresh for this write. A reparse point (a
// symbolic link, a junction) planted at its name is refused, never followed:
// whoever planted it would get the content written wherever it points. The
// name is looked at without following it, a stale file there is deleted, and
// the new file is made with CREATE_NEW, which fails rather than follows
// whatever appears at the name meanwhile; the handle is checked again after.
// Made new, the file has the owner-only DACL from the start.
Result<windows::Handle> open_temp(const fs::path& tmp) {
  auto fail = [&](Error cause) { return wrap(std::move(cause), "write {}", tmp.string()); };
  std::error_code ec;
  const SECURITY_ATTRIBUTES* owner_only = windows::owner_only_attributes(false, ec);
  if (!owner_only) return fail(os_error(ec));
  const DWORD existing = ::GetFileAttributesW(tmp.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if (existing & FILE_ATTRIBUTE_REPARSE_POINT) return fail(make_error("refusing to follow a reparse point"));
    if (existing & FILE_ATTRIBUTE_DIRECTORY) return fail(make_error("not a regular file"));
    // A read-only file left by an earlier run could not be deleted.
    if (existing & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(tmp.c_str(), existing & ~FILE_ATTRIBUTE_READONLY);
    if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return fail(windows::last_error());
  }
  windows::Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, kShareAll, const_cast<SECURITY_ATTRIBUTES*>(owner_only),
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(windows::last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.h, FileAttributeTagInfo, &tag, sizeof tag))
    return fail(windows::last_error());
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(make_error("refusing to follow a reparse point"));
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(file.h) != FILE_TYPE_DISK)
    return fail(make_error("not a regular file"));
  return file;
}

Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return windows::last_error();
    if (written == 0) return make_error("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Status write_and_replace(const fs::path& tmp, const fs::path& path, std::string_view bytes) {
  KIV_TRY(windows::Handle file, open_temp(tmp));
  KIV_CHECK(write_all(file.h, bytes));
  if (!::FlushFileBuffers(file.h)) return windows::last_error();
  if (!::CloseHandle(file.release())) return windows::last_error();
  // Write-through: the move is on the disk when it returns, as the file is.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return wrap(windows::last_error(), "rename to {}", path.string());
  return {};
}

Result<std::optional<std::string>> read_state_file(const fs::path& path) {
  auto fail = [&](Error cause) { return wrap(std::move(cause), "read {}", path.string()); };
  windows::Handle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    // A missing folder on the way means the file does not exist either.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return fail(windows::last_error());
  }
  std::string text;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return fail(windows::last_error());
    if (n == 0) break;
    if (text.size() + n > kMaxStateFileSize) return fail(os_error(std::make_error_code(std::errc::file_too_large)));
    text.append(buf, n);
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kiv
