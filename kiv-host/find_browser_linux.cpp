// Linux: the usual browser commands on PATH, then the fixed install paths;
// a candidate must be executable.
#include "base/platform.hpp"
#include "browser.hpp"

namespace kiv::host {

Result<std::filesystem::path> find_browser() {
  EnvLookup env = [](const char* name) { return platform::env_utf8(name); };
  return first_browser(linux_browser_candidates(env, "/"), true);
}

}  // namespace kiv::host
