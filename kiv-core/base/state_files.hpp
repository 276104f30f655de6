#pragma once
// Reading and replacing the small JSON state files (identity.json,
// peers.json). A save writes a temporary companion, flushes it to disk and
// renames it over the file, so readers and crashes only ever see the complete
// old or the complete new content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kiv {

// The temporary companion of a state file: the last extension replaced by
// "json.tmp" (peers.json → peers.json.tmp, name → name.json.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Replaces the file at `path` with exactly `bytes`, creating missing parent
// directories owner-only (0700). The file is owner-only too (0600; on Windows
// a DACL for the current user alone), whatever mode an earlier version had:
// the identity holds the private key and the registries hold the routing ids
// that let anyone knock a pairing off the relay. Errors: "bad path", "create
// {parent}", "write {temp}" (also when the temporary name is a symbolic link,
// a reparse point or not a regular file: it is never followed), the bare OS error of writing or flushing, "rename to {path}",
// "sync {parent}". A failure leaves the temporary file behind; the next save
// reuses it.
Status write_json_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole state file. nullopt when it does not exist; any other failure
// is "read {path}" with the OS error as the cause. (Per OS.)
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

// Largest state file read_state_file accepts; a real registry is a few KiB.
inline constexpr std::size_t kMaxStateFileSize = 16 * 1024 * 1024;

}  // namespace kiv
