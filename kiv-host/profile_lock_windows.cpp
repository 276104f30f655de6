// Windows: the browser's profile lock there is a file held open without
// sharing ("lockfile"), which names no process. A browser running on the
// profile keeps the DevToolsActivePort file from being deleted as well, and
// that is what a launch notices (kProfileInUse): no holder is named here.
#include "profile_lock.hpp"

namespace kiv::host {

std::optional<Pid> profile_lock_pid(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kiv::host
