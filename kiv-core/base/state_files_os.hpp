#pragma once
// What replacing a state file asks of the OS (state_files_linux.cpp,
// state_files_windows.cpp); write_json_atomic has made the directory.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace kiv {

// Writes `bytes` into `tmp`, created or truncated, readable by the current
// user only and never reached through a link (or a reparse point), flushes
// it to the storage device and renames it over `path`, durably. Errors as
// write_json_atomic gives them: "write {tmp}", the bare OS error of writing
// or flushing, "rename to {path}", "sync {dir}".
Status write_and_replace(const std::filesystem::path& tmp, const std::filesystem::path& path,
                         std::string_view bytes);

}  // namespace kiv
