#pragma once
// What the state directories and files ask of the OS (state_dirs_linux.cpp,
// state_files_linux.cpp and their Windows twins).

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace kiv {

// Makes the one directory `dir` (its parent exists), readable by the current
// user only. The OS error as it is, "File exists" included.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Once write_json_atomic has made the directory: writes `bytes` into `tmp`
// (truncated, or made afresh in place of a stale one), readable by the current
// user only and never reached through a link (or a reparse point), flushes
// it to the storage device and renames it over `path`, durably. Errors as
// write_json_atomic gives them: "write {tmp}", the bare OS error of writing
// or flushing, "rename to {path}", "sync {dir}".
Status write_and_replace(const std::filesystem::path& tmp, const std::filesystem::path& path,
                         std::string_view bytes);

}  // namespace kiv
