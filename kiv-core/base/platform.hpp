#pragma once
// The few things that differ per operating system. One source file per OS
// implements this header (platform_linux.cpp, platform_windows.cpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv {
struct TextSpan;
}

namespace kiv::platform {

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The environment variable's value as a path, when it is set (possibly
// empty). On Linux a path is bytes, so any value is taken as it is.
std::optional<std::filesystem::path> env_path(const char* name);

// Per-user config and data roots for application `app`, or nullopt when the
// OS cannot say where they are. Linux: the XDG base directories
// ($XDG_CONFIG_HOME/app, $XDG_DATA_HOME/app). Windows: the roaming
// application-data folder's kiv\app\config and kiv\app\data (the local
// one must exist too).
struct UserDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};
std::optional<UserDirs> user_state_dirs(const std::string& app);

// Whether standard output / standard error is an interactive terminal: what
// only a person reads (hints, aligned tables) is written only then.
bool stdout_is_terminal();
bool stderr_is_terminal();

// Whether log records on standard error are coloured: only on a terminal
// (a console) that shows colour escapes. Decided once, at the first call.
bool stderr_shows_colour();

// Makes what the programs write to a console read as the UTF-8 it is (a
// console's own code page would garble it), and what they write to a pipe
// or a file the same bytes on every OS (see console_output.hpp). Called
// once, first thing in main.
void prepare_console();

// A write past the file size limit then fails with an error, reported like
// any other write error, instead of a signal ending the process half-way
// through a save.
void report_file_size_limit_as_error();

// The command line as UTF-8, which every program takes its text and paths
// in. On Linux that is argv itself (whatever bytes it holds); on Windows it
// comes from the wide command line, and lives until the process ends.
struct Arguments {
  int argc = 0;
  char** argv = nullptr;
};
Arguments utf8_arguments(int argc, char** argv);

// Memory for one large buffer straight from the OS: growing it moves pages
// instead of bytes, and unmapping it returns it at once. Sizes are rounded up
// to whole pages by the OS. Huge pages are asked for where the OS has them:
// filling a fresh buffer of several MiB page by page otherwise costs more in
// page faults than copying the bytes. Null when the OS refuses.
void* map_memory(std::size_t size);
// May move the memory; its contents move with it. Null (and `p` left as it
// was) when the OS refuses.
void* remap_memory(void* p, std::size_t old_size, std::size_t new_size);
void unmap_memory(void* p, std::size_t size);

// Replaces the bytes `span` of argument `index` (of the arguments
// utf8_arguments gave) with "***" (fewer stars for fewer bytes) where other
// processes read this process's command line, so that a secret typed into
// it does not stay readable there.
void hide_argument_text(char** argv, int index, TextSpan span);

// Lets the allocator keep memory that was freed for the next request instead
// of returning it to the OS at once. Every stream allocates and frees buffers
// of a few hundred KiB; given back each time, they cost a system call and a
// page fault per page on the next stream. Buffers that grow past 1 MiB map
// their memory themselves (above). Called once, first thing in main.
void keep_freed_memory();

}  // namespace kiv::platform
