#pragma once
// The browser side of the host: finding a Chromium-family executable, starting
// it with DevTools on a free loopback port, and learning that port and the
// browser's version once it is up.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace kiv::host {

// What every client session needs to reach the browser: read-only once built.
struct BrowserEndpoint {
  std::uint16_t port = 0;
  std::string browser_path;  // path of the browser-wide DevTools WebSocket
  std::string version;       // compact JSON: the condensed /json/version document
};

// ---- discovery --------------------------------------------------------------

// Environment lookup: the value when set and valid UTF-8, else nullopt.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Install locations under the Windows program folders, in preference order
// (Chrome before Edge; Edge never under LocalAppData).
std::vector<std::filesystem::path> windows_browser_candidates(const EnvLookup& env);

// The first executable on PATH among the usual Chrome/Chromium/Edge command
// names (name order wins over PATH order), then the fixed /opt install paths
// below `root` ("/" in production).
std::vector<std::filesystem::path> linux_browser_candidates(const EnvLookup& env,
                                                            const std::filesystem::path& root);

// The first candidate that is a regular file after following links (and, when
// `need_executable`, has an execute bit); unreadable candidates are skipped.
// Error "no Chrome/Edge found; pass --browser".
Result<std::filesystem::path> first_browser(const std::vector<std::filesystem::path>& candidates,
                                            bool need_executable);

// Discovery for this platform with the real environment (per OS).
Result<std::filesystem::path> find_browser();

// ---- the running browser -----------------------------------------------------

// The launched browser: a child in a process group of its own, so that
// killing it also ends the helper processes it forks. Dropping the handle
// kills the group and reaps the browser; the group is killed as well when
// this process ends in any other way, a kill included.
using BrowserProcess = ChildProcess;

// Creates the profile directory (owner-only when it is new), refuses a profile
// in use by a running browser on this machine (profile_in_use; clear_profile
// before it stops one that an earlier run left), removes a stale
// DevToolsActivePort, and starts the browser with DevTools on port 0 and null
// standard streams.
Result<BrowserProcess> launch_browser(const std::filesystem::path& browser, const std::filesystem::path& profile,
                                      bool headless);

// Asks the browser to close through its DevTools endpoint (Browser.close),
// within `limit`. Unlike a signal, this lets it write out what it keeps in
// memory first: cookies, for one, are otherwise saved only every 30 seconds.
// Success means the request was sent, not that the browser has exited.
boost::asio::awaitable<Status> ask_browser_to_close(const BrowserEndpoint& endpoint,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// ---- DevTools endpoint ---------------------------------------------------------

struct DevToolsPort {
  std::uint16_t port = 0;
  std::string browser_path;
};

// Contents of DevToolsActivePort: the port on line 1, the browser-wide
// WebSocket path on line 2. nullopt while the file is not complete/valid.
std::optional<DevToolsPort> parse_port_file(std::string_view text);

// Polls the port file every 100 ms until it is ready. Fails with a Fatal
// (exit status 3) when the browser exits first or `deadline` passes. The
// deadline parameter exists for tests; production uses the default.
boost::asio::awaitable<Result<DevToolsPort>> wait_for_devtools(
    std::filesystem::path profile, BrowserProcess& browser,
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(15));

// The pure halves of the /json/version reader, for tests and fuzzing. The
// response head (up to, not including, the blank line) must be "HTTP/1.1 200"
// with a Content-Length of at most 1 MiB; the body is condensed to the
// version members of the document.
Result<std::uint64_t> version_body_length(std::string_view head);
Result<std::string> condense_version(std::string_view body);

// GET /json/version from 127.0.0.1:port within the deadline and condense it
// to the version text. Every error comes back already wrapped in the context
// "query /json/version", so the caller reports it as is.
boost::asio::awaitable<Result<std::string>> query_version(
    std::uint16_t port, std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

}  // namespace kiv::host
