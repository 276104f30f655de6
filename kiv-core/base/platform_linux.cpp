// Linux: XDG base directories, anonymous mappings, the command line in argv.
#include <malloc.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <spdlog/details/os.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/platform.hpp"
#include "base/url_password.hpp"
#include "base/utf8.hpp"

namespace kiv::platform {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::filesystem::path(v);
}

namespace {
std::optional<std::filesystem::path> home_dir() {
  if (auto h = env_utf8("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  if (auto v = env_utf8(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<UserDirs> user_state_dirs(const std::string& app) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  auto data = xdg("XDG_DATA_HOME", ".local/share");
  if (!config || !data) return std::nullopt;
  return UserDirs{*config / app, *data / app};
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stderr_shows_colour() {
  // The logging library's own test: a terminal, and a TERM that has colours.
  static const bool colour = spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal();
  return colour;
}

void prepare_console() {}

void report_file_size_limit_as_error() { std::signal(SIGXFSZ, SIG_IGN); }

Arguments utf8_arguments(int argc, char** argv) { return {argc, argv}; }

void* map_memory(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void* remap_memory(void* p, std::size_t old_size, std::size_t new_size) {
  void* moved = mremap(p, old_size, new_size, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
}

void unmap_memory(void* p, std::size_t size) { munmap(p, size); }

void keep_freed_memory() {
  // glibc's defaults: requests from 128 KiB up get a mapping of their own,
  // unmapped when freed, and more than 128 KiB free at the top of a heap is
  // handed back (madvise). It raises both limits by itself only after such a
  // mapping has been freed, and only up to the size of that one.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

// /proc/PID/cmdline shows argv's own memory: the text is edited there.
void hide_argument_text(char** argv, int index, TextSpan span) { star_out_in_place(argv[index], span); }

}  // namespace kiv::platform
