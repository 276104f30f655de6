#pragma once
// Where a paired client's own browser keeps its profile when every client
// gets a browser of its own: <data dir>/profiles/<id>, one directory per
// pairing, kept across runs.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kiv::host {

// 16 lower-case hex digits derived from the pairing's routing id: the same
// for the same pairing in every run, and safe as a file name. The routing id
// itself is not used: the profile path is on the browser's command line,
// which every local user can read, and the routing id is enough to knock the
// pairing off the relay. Names are not used either: a client announces its
// own, and may share it with another.
std::string client_profile_id(std::string_view routing_id);

std::filesystem::path client_profile_dir(const std::filesystem::path& data_dir, std::string_view routing_id);

// Before a browser starts on `profile`: a profile without preferences yet
// gets ones that send downloads to <profile>/Downloads, not to the folder
// every profile of the host user shares. Preferences that exist are left as
// the browser and its client made them.
Status prepare_client_profile(const std::filesystem::path& profile);

}  // namespace kiv::host
