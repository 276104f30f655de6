// Telling the holders of a profile apart by what they run.
#include "profile_lock.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/other_process.hpp"

namespace kiv::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataDirArg = "--user-data-dir=";

// Whether the process's browser profile (its last --user-data-dir, read
// against its own working directory) is `profile`.
bool runs_on(const ProcessInfo& info, const std::optional<std::string>& data_dir, const fs::path& profile) {
  if (!data_dir) return false;
  fs::path dir = *data_dir;
  if (dir.is_relative()) {
    if (info.cwd.empty()) return false;
    dir = info.cwd / dir;
  }
  std::error_code ec;
  return fs::equivalent(dir, profile, ec) && !ec;
}

// The kiv-host that still runs `browser`: its parent, when that also keeps a
// keeper in the browser's group (what a running kiv-host has, and a browser
// started by hand or orphaned has not).
std::optional<Pid> running_host(const ProcessInfo& browser) {
  if (browser.parent <= 1) return std::nullopt;
  for (Pid member : group_members(browser.pid)) {
    if (member == browser.pid) continue;
    auto info = process_info(member);
    if (info && info->parent == browser.parent) return browser.parent;
  }
  return std::nullopt;
}

}  // namespace

ProfileHolder profile_holder(const fs::path& profile) {
  auto pid = profile_lock_pid(profile);
  if (!pid) return {};
  auto info = process_info(*pid);
  if (!info) return {ProfileHolder::Kind::unknown, *pid};
  bool kiv_port = false, helper = false;
  std::optional<std::string> data_dir;
  for (std::size_t i = 1; i < info->args.size(); ++i) {
    const std::string& arg = info->args[i];
    if (arg == "--remote-debugging-port=0") kiv_port = true;
    if (arg.starts_with("--type=")) helper = true;
    if (arg.starts_with(kDataDirArg)) data_dir = arg.substr(kDataDirArg.size());
  }
  if (helper || !runs_on(*info, data_dir, profile)) return {ProfileHolder::Kind::unknown, *pid};
  if (!kiv_port) return {ProfileHolder::Kind::browser, *pid};
  if (auto host = running_host(*info)) return {ProfileHolder::Kind::running_host, *pid, *host};
  return {ProfileHolder::Kind::leftover, *pid};
}

Error profile_in_use(const ProfileHolder& holder) {
  using Kind = ProfileHolder::Kind;
  switch (holder.kind) {
    case Kind::browser:
      return wrap(make_error("profile is locked by running process {}, a browser that kiv-host did not start; quit "
                             "that browser, or give kiv-host another profile",
                             holder.pid),
                  kProfileInUse);
    case Kind::running_host:
      return wrap(make_error("profile is locked by running process {}, the browser of kiv-host process {}, which "
                             "still runs; stop that kiv-host first, or give this one another profile",
                             holder.pid, holder.host),
                  kProfileInUse);
    case Kind::leftover:
      return wrap(make_error("profile is locked by running process {}, a browser an earlier kiv-host left running",
                             holder.pid),
                  kProfileInUse);
    case Kind::none:
    case Kind::unknown:
      break;
  }
  return wrap(make_error("profile is locked by running process {}", holder.pid), kProfileInUse);
}

boost::asio::awaitable<Status> clear_profile(const fs::path& profile, std::chrono::milliseconds grace) {
  const ProfileHolder holder = profile_holder(profile);
  if (holder.kind == ProfileHolder::Kind::none) co_return Ok{};
  if (holder.kind != ProfileHolder::Kind::leftover) co_return profile_in_use(holder);
  auto stopped = co_await stop_process(holder.pid, grace);
  if (!stopped)
    co_return wrap(std::move(stopped).error(), "stop browser {} that an earlier run left on profile {}", holder.pid,
                   profile.string());
  log::warn("kiv_host::browser", "stopped browser {} that an earlier run left on profile {}", holder.pid,
            profile.string());
  co_return Ok{};
}

}  // namespace kiv::host
