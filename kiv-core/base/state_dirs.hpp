#pragma once
// Where the program keeps its state: the config directory (identity.json,
// peers.json) and the data directory (the default browser profile).

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kiv {

struct StateDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// KIV_CONFIG_DIR (non-empty) names both; otherwise the platform's per-user
// locations. Nothing is created here.
Result<StateDirs> resolve_state_dirs();

// The name this machine announces when pairing. Never fails.
std::string device_name();

}  // namespace kiv
