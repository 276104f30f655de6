#pragma once
// The few things that differ per operating system. One source file per OS
// implements this header (platform_linux.cpp here).

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform {

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Per-user roaming config and data roots for this application
// (…/kiv/config and …/kiv/data style), or nullopt when no home can be found.
struct UserDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};
std::optional<UserDirs> user_state_dirs(const std::string& app);

// Whether standard output / standard error is an interactive terminal: what
// only a person reads (hints, aligned tables) is written only then.
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace kiv::platform
