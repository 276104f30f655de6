// Where a Chromium-family browser is looked for. The tables are plain data so
// that both platforms' lists can be exercised against a temporary tree;
// find_browser, which takes this platform's, is per OS.

#include <array>
#include <string_view>

#include "browser.hpp"
#include "base/utf8.hpp"

namespace kiv::host {

namespace fs = std::filesystem;

namespace {

struct WindowsCandidate {
  const char* base_variable;
  std::array<const char*, 4> components;
};

constexpr std::array<WindowsCandidate, 5> kWindowsCandidates{{
    {"ProgramFiles", {"Google", "Chrome", "Application", "chrome.exe"}},
    {"ProgramFiles(x86)", {"Google", "Chrome", "Application", "chrome.exe"}},
    {"LocalAppData", {"Google", "Chrome", "Application", "chrome.exe"}},
    // Edge installs into the 32-bit program folder by default.
    {"ProgramFiles(x86)", {"Microsoft", "Edge", "Application", "msedge.exe"}},
    {"ProgramFiles", {"Microsoft", "Edge", "Application", "msedge.exe"}},
}};

constexpr std::array<const char*, 6> kLinuxCommands{
    "google-chrome-stable", "google-chrome", "chromium", "chromium-browser", "microsoft-edge-stable", "microsoft-edge",
};

// Package install locations used when nothing suitable is on PATH.
constexpr std::array<const char*, 2> kLinuxFixedPaths{
    "opt/google/chrome/chrome",
    "opt/microsoft/msedge/msedge",
};

}  // namespace

std::vector<fs::path> windows_browser_candidates(const EnvLookup& env) {
  std::vector<fs::path> out;
  for (const auto& c : kWindowsCandidates) {
    auto base = env(c.base_variable);
    if (!base) continue;
    fs::path p = utf8::to_path(*base);
    for (const char* part : c.components) p /= part;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<fs::path> linux_browser_candidates(const EnvLookup& env, const fs::path& root) {
  std::vector<fs::path> dirs;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries would resolve against whatever directory the
      // host was started in; a browser is never looked up there.
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<fs::path> out;
  for (const char* command : kLinuxCommands)
    for (const auto& dir : dirs) out.push_back(dir / command);
  for (const char* fixed : kLinuxFixedPaths) out.push_back(root / fixed);
  return out;
}

Result<fs::path> first_browser(const std::vector<fs::path>& candidates, bool need_executable) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    auto status = fs::status(candidate, ec);  // follows links
    if (ec || !fs::is_regular_file(status)) continue;
    if (need_executable) {
      auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      if ((status.permissions() & exec) == fs::perms::none) continue;
    }
    return candidate;
  }
  return make_error("no Chrome/Edge found; pass --browser");
}

}  // namespace kiv::host
