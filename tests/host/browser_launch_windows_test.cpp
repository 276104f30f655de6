// Launching the browser on Windows, with the tests' small Windows program as
// the browser: what it is given, null streams and kill-on-drop, and the sign
// that a browser already runs on the profile (it holds DevToolsActivePort
// open, so the file cannot be deleted).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text_windows.hpp"
#include "browser.hpp"
#include "profile_lock.hpp"
#include "support/scratch.hpp"
#include "support/run_until.hpp"
#include "support/test_child_windows.hpp"

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::host;
using namespace std::chrono_literals;

namespace {

// The port file opened as a browser holds it: others may read, not delete.
windows::Handle hold(const fs::path& file) {
  return windows::Handle(::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

// Each failure of a launch, with nothing started.
TEST(BrowserLaunchWindowsTest, FailuresStartNothing) {
  test::TempDir tmp("kiv-launch");
  const fs::path profile = tmp.path / "my profile";
  const fs::path port_file = profile / "DevToolsActivePort";
  const fs::path missing = tmp.path / "no such" / "chrome.exe";

  {
    SCOPED_TRACE("a leftover port file goes; a browser that cannot be started is named");
    test::spill(port_file, "1234\n/devtools/browser/old\n");
    auto launched = launch_browser(missing, profile, false);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, "launch " + missing.string());
    EXPECT_FALSE(fs::exists(port_file));
  }
  {
    SCOPED_TRACE("a profile that cannot be made");
    test::spill(tmp.path / "a file", "");
    const fs::path under_file = tmp.path / "a file" / "profile";
    auto launched = launch_browser(test::test_child_program(), under_file, false);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, "create profile dir " + under_file.string());
  }
  {
    SCOPED_TRACE("a port file held open: a browser runs on the profile");
    test::spill(port_file, "1234\n/devtools/browser/running\n");
    windows::Handle held = hold(port_file);
    ASSERT_TRUE(held);
    auto launched = launch_browser(test::test_child_program(), profile, false);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, kProfileInUse);
    EXPECT_EQ(test::slurp(port_file), "1234\n/devtools/browser/running\n");
  }
}

// A real child on the profile: its arguments, the port file it announces,
// a second launch refused while it runs, and one allowed once it has been
// killed (its handle on the file goes with it).
TEST(BrowserLaunchWindowsTest, ARunningBrowserKeepsItsProfile) {
  test::TempDir tmp("kiv-launch");
  const fs::path profile = tmp.path / L"pro file \u00e9";
  const fs::path port_file = profile / "DevToolsActivePort";
  const std::string given = "--remote-debugging-port=0\n--user-data-dir=" + profile.string() +
                            "\n--no-first-run\n--no-default-browser-check\n";
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "with windows");
    auto browser = launch_browser(test::test_child_program(), profile, headless);
    ASSERT_TRUE(browser) << browser.error().chain();
    auto ready = test::run_task(wait_for_devtools(profile, *browser, 60s));
    ASSERT_TRUE(ready) << ready.error().chain();
    EXPECT_EQ(ready->port, 65535);
    EXPECT_EQ(ready->browser_path, "/devtools/browser/test");
    EXPECT_EQ(test::slurp(port_file),
              "65535\n/devtools/browser/test\n" + given + (headless ? "--headless=new\n" : ""));

    auto second = launch_browser(test::test_child_program(), profile, headless);
    ASSERT_FALSE(second) << "a second browser started on a profile in use";
    EXPECT_EQ(second.error().message, kProfileInUse);

    ASSERT_TRUE(kill_child(*browser));
    auto status = test::run_task(wait_for_exit(*browser));
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(exit_status_text(*status), "exit code: 1");
  }
}

// The profile's lock: a lockfile nobody holds names nobody (and stays); one
// a running browser holds names that browser, where the system can tell.
TEST(BrowserLaunchWindowsTest, TheProfileLockNamesTheBrowserHoldingIt) {
  test::TempDir tmp("kiv-lock");
  const fs::path profile = tmp.path / "profile";
  fs::create_directories(profile);
  EXPECT_EQ(profile_lock_pid(profile), std::nullopt);
  test::spill(profile / "lockfile", "");
  EXPECT_EQ(profile_lock_pid(profile), std::nullopt);
  EXPECT_TRUE(fs::exists(profile / "lockfile"));

  auto browser = launch_browser(test::test_child_program(), profile, true);
  ASSERT_TRUE(browser) << browser.error().chain();
  auto ready = test::run_task(wait_for_devtools(profile, *browser, 60s));
  ASSERT_TRUE(ready) << ready.error().chain();
  const auto holder = profile_lock_pid(profile);
  if (!holder) GTEST_SKIP() << "the Restart Manager names no holder of a file here";
  EXPECT_EQ(*holder, browser->pid);
  auto second = launch_browser(test::test_child_program(), profile, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kProfileInUse);
  EXPECT_NE(second.error().chain().find("profile is locked by running process " + std::to_string(browser->pid)),
            std::string::npos)
      << second.error().chain();
}
