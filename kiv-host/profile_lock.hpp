#pragma once
// Whether a browser already runs on a profile, and whose it is. One that an
// earlier run of kiv-host left behind is stopped before a launch; any other
// live holder is left alone and named in the error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/pid.hpp"

namespace kiv::host {

// What launching on a profile that a live browser holds fails with (as the
// context of the holder's description).
inline constexpr const char* kProfileInUse =
    "remove stale DevToolsActivePort (is the browser already running on this profile?)";

struct ProfileHolder {
  enum class Kind {
    none,          // no live process holds the profile
    leftover,      // a browser kiv-host started on it, whose kiv-host has gone
    running_host,  // the same, with its kiv-host still running
    browser,       // a browser on this profile that kiv-host did not start
    unknown,       // a live process that is neither, as far as can be seen
  };
  Kind kind = Kind::none;
  Pid pid = -1;
  Pid host = -1;  // running_host: that kiv-host
};

// The live process of this machine that the profile's lock names, if any.
// (Per OS: where the browser keeps its lock.)
std::optional<Pid> profile_lock_pid(const std::filesystem::path& profile);

ProfileHolder profile_holder(const std::filesystem::path& profile);

// kProfileInUse, with the holder (pid, what it is, what to do) as the cause.
Error profile_in_use(const ProfileHolder& holder);

// Before a launch: a browser an earlier run left on the profile is stopped
// (asked to end, killed once `grace` has passed) with a warning naming it;
// any other live holder is an error (profile_in_use).
boost::asio::awaitable<Status> clear_profile(const std::filesystem::path& profile,
                                             std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace kiv::host
