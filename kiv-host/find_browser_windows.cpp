// Windows: Chrome, then Edge, in the program folders and the local
// application-data folder, in the order browser_candidates.cpp gives.
#include "base/platform.hpp"
#include "browser.hpp"

namespace kiv::host {

Result<std::filesystem::path> find_browser() {
  EnvLookup env = [](const char* name) { return platform::env_utf8(name); };
  return first_browser(windows_browser_candidates(env), false);
}

}  // namespace kiv::host
