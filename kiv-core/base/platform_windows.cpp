// Windows: known folders, the wide environment and command line as UTF-8,
// console modes, virtual memory, and the command line other processes read.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/platform.hpp"
#include "base/text_windows.hpp"
#include "base/url_password.hpp"

namespace kiv::platform {

namespace {

// The variable's value as the API holds it, or nullopt when it is unset.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring key = windows::wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path && *path) out = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return out;
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::optional<std::string> env_utf8(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  // Text that is not valid UTF-16 (a lone surrogate) counts as unset.
  return windows::narrow_strict(*value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<UserDirs> user_state_dirs(const std::string& app) {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  auto local = known_folder(FOLDERID_LocalAppData);
  if (!roaming || !local) return std::nullopt;
  const std::filesystem::path project = *roaming / "kiv" / windows::wide(app);
  return UserDirs{project / "config", project / "data"};
}

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

bool stderr_shows_colour() {
  // A console shows colour escapes once it is in virtual-terminal mode.
  static const bool colour = [] {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(err, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }();
  return colour;
}

void report_file_size_limit_as_error() {}  // Windows has no such signal: the write fails

Arguments utf8_arguments(int argc, char** argv) {
  // For the life of the process, as argv is.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argc, argv};
  texts.clear();
  for (int i = 0; i < count; ++i) texts.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  pointers.clear();
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return {count, pointers.data()};
}

void* map_memory(std::size_t size) { return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void* remap_memory(void* p, std::size_t old_size, std::size_t new_size) {
  // Windows cannot move pages to a larger range: a new one, and a copy.
  void* moved = map_memory(new_size);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(old_size, new_size));
  unmap_memory(p, old_size);
  return moved;
}

void unmap_memory(void* p, std::size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }

void keep_freed_memory() {}  // the C runtime's heap keeps freed blocks by itself

namespace {

// Where each character of argument `index` comes from in the raw command
// line, by the rules CommandLineToArgvW splits it with: the program name up
// to the next space or the closing quote, then arguments where 2n
// backslashes and a quote are n backslashes and a quote that opens or closes
// quoting, 2n+1 and a quote are n backslashes and a literal quote, and ""
// inside quotes is a literal quote.
std::vector<std::size_t> argument_positions(std::wstring_view line, int index) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto emit = [&](int arg, std::size_t at) {
    if (arg == index) out.push_back(at);
  };
  if (i < n && line[i] == L'"') {
    for (++i; i < n && line[i] != L'"'; ++i) emit(0, i);
    if (i < n) ++i;
  } else {
    for (; i < n && line[i] != L' ' && line[i] != L'\t'; ++i) emit(0, i);
  }
  for (int arg = 1;; ++arg) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n || arg > index) break;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      if (line[i] == L'\\') {
        std::size_t j = i;
        while (j < n && line[j] == L'\\') ++j;
        const std::size_t count = j - i;
        if (j < n && line[j] == L'"') {
          for (std::size_t k = 0; k < count / 2; ++k) emit(arg, i + 2 * k + 1);
          if (count % 2 == 1) {
            emit(arg, j);
            i = j + 1;
          } else {
            i = j;
          }
        } else {
          for (std::size_t k = i; k < j; ++k) emit(arg, k);
          i = j;
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          emit(arg, i + 1);
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        emit(arg, i);
        ++i;
      }
    }
  }
  return out;
}

}  // namespace

// Other processes read the command line from this process's parameter
// block (what GetCommandLineW returns points there too): the secret's
// characters are edited there, the rest moved up and the freed end zeroed,
// so that its length does not show either. Nothing is changed there when
// the characters found are not the secret (a quoting this reading does not
// follow). The UTF-8 copy in `argv` loses the secret the same way.
void hide_argument_text(char** argv, int index, TextSpan span) {
  const std::string_view arg = argv[index];
  if (span.offset > arg.size() || span.size > arg.size() - span.offset) return;
  const std::size_t from = windows::wide(arg.substr(0, span.offset)).size();
  const std::wstring secret = windows::wide(arg.substr(span.offset, span.size));
  star_out_in_place(argv[index], span);
  if (secret.empty()) return;
  PROCESS_BASIC_INFORMATION basic{};
  if (!NT_SUCCESS(::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic,
                                              nullptr)) ||
      !basic.PebBaseAddress || !basic.PebBaseAddress->ProcessParameters)
    return;
  UNICODE_STRING& line = basic.PebBaseAddress->ProcessParameters->CommandLine;
  if (!line.Buffer) return;
  const std::size_t length = line.Length / sizeof(wchar_t);
  const std::vector<std::size_t> at = argument_positions(std::wstring_view(line.Buffer, length), index);
  if (from + secret.size() > at.size()) return;
  for (std::size_t k = 0; k < secret.size(); ++k)
    if (line.Buffer[at[from + k]] != secret[k]) return;
  const std::size_t stars = std::min<std::size_t>(3, secret.size());
  for (std::size_t k = 0; k < stars; ++k) line.Buffer[at[from + k]] = L'*';
  // Drops the other positions of the secret, moving the rest up.
  std::size_t write = at[from] + 1, dropped = 0;
  std::size_t next_drop = stars;
  for (std::size_t read = write; read < length; ++read) {
    if (next_drop < secret.size() && read == at[from + next_drop]) {
      ++next_drop;
      ++dropped;
      continue;
    }
    line.Buffer[write++] = line.Buffer[read];
  }
  std::fill(line.Buffer + write, line.Buffer + length, L'\0');
  line.Length = static_cast<USHORT>((length - dropped) * sizeof(wchar_t));
}

}  // namespace kiv::platform
