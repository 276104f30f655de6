#pragma once
// Where the program keeps its state: the config directory (identity.json,
// peers.json) and the data directory (the default browser profile).

#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace kiv {

struct StateDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// KIV_CONFIG_DIR (non-empty) names both; otherwise the platform's per-user
// locations. Nothing is created here.
Result<StateDirs> resolve_state_dirs();

// Creates `dir` and any missing ancestors, each new one readable by its owner
// only (0700; on Windows a DACL that lets in the current user alone): the
// state files name the relay channels of every pairing, and the browser
// profile holds cookies and history. Directories that already exist are left
// as they are. Fails with the OS error; an existing non-directory in the way
// is "Not a directory".
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The name this machine announces when pairing. Never fails.
std::string device_name();

}  // namespace kiv
