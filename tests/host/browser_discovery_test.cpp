/*
 * Checks how candidate browser paths are listed for Windows and for Linux, and how the first
 * usable one is picked from such a list. Each test builds a throwaway directory tree, makes a fake
 * environment whose variables point into it, and hands the list from the table function to
 * first_browser. The Linux table also takes the tree root, under which it looks for the fixed
 * install paths, so a browser installed on the machine does not disturb the result. The flag given
 * to first_browser is false for the Windows table and true for the Linux one; it decides whether a
 * file without execute bits is passed over.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "browser.hpp"

namespace fs = std::filesystem;
using namespace kiv::host;

namespace {

// The process id and a random number in the name keep test runs that go on at the same time out of
// each other's tree.
struct TempTree {
  fs::path root;
  TempTree() {
    root = fs::temp_directory_path() / ("kiv-browser-find-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(root);
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload reports a failed cleanup instead of throwing, which would end the
    // program if it left a destructor.
    fs::remove_all(root, ec);
  }
  // A file at `rel`, executable unless told otherwise.
  fs::path file(const fs::path& rel, bool executable = true) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before its mode is changed.
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
    return p;
  }
  fs::path dir(const fs::path& rel) {
    fs::create_directories(root / rel);
    return root / rel;
  }
};

// The map moves into the lambda, so the lookup owns its strings and can outlive the caller's
// braces. A name that is not listed gives nullopt, as an unset variable would; a name listed with
// an empty value gives an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Both paths are relative, so the tests can join them to a full folder path or to a bare name such
// as "pf".
const fs::path kChrome = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
const fs::path kEdge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";

}  // namespace

TEST(BrowserDiscoveryTest, WindowsTableOrderAndChoice) {
  TempTree t;
  auto pf = t.dir("pf"), pf86 = t.dir("pf86"), local = t.dir("local");
  auto env = env_of({{"ProgramFiles", pf.string()}, {"ProgramFiles(x86)", pf86.string()}, {"LocalAppData", local.string()}});

  // The three folders are still empty here, so candidates are listed whether or not they exist;
  // looking at the disk is left to first_browser. Edge takes the 32-bit folder before the 64-bit
  // one, the reverse of Chrome.
  EXPECT_EQ(windows_browser_candidates(env),
            (std::vector<fs::path>{pf / kChrome, pf86 / kChrome, local / kChrome, pf86 / kEdge, pf / kEdge}));
  // Only set variables contribute; Edge is never looked for under LocalAppData.
  EXPECT_EQ(windows_browser_candidates(env_of({{"LocalAppData", local.string()}})),
            (std::vector<fs::path>{local / kChrome}));

  struct Case {
    const char* name;
    std::vector<fs::path> files;  // relative to the tree root
    std::vector<fs::path> dirs;
    std::optional<fs::path> expect;
  } cases[] = {
      {"chrome under LocalAppData beats edge in the 32-bit folder",
       {"local" / kChrome, "pf86" / kEdge},
       {},
       local / kChrome},
      {"edge in the 32-bit folder beats the 64-bit folder", {"pf" / kEdge, "pf86" / kEdge}, {}, pf86 / kEdge},
      {"directory named chrome.exe is skipped", {"pf86" / kChrome}, {"pf" / kChrome}, pf86 / kChrome},
      {"nothing installed", {}, {"pf" / kEdge}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The cases share one tree because env holds its paths. Without this wipe, a chrome.exe left
    // by an earlier case would win over the Edge files of a later one.
    for (auto base : {"pf", "pf86", "local"}) fs::remove_all(t.root / base, ec);
    for (const auto& f : c.files) t.file(f, false);  // no execute bits needed on Windows
    for (const auto& d : c.dirs) t.dir(d);
    // For the case with a directory named chrome.exe, the first candidate under pf is that
    // directory and is passed over, and the second, under pf86, is a file and is returned.
    auto found = first_browser(windows_browser_candidates(env), false);
    if (c.expect) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().chain();
      EXPECT_EQ(*found, *c.expect) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().chain(), "no Chrome/Edge found; pass --browser") << c.name;
    }
  }
}

// A Chrome file does exist in the tree, but only PATH leads towards it. The Windows table does not
// use PATH, so the outcome is the same error as with nothing installed.
TEST(BrowserDiscoveryTest, WindowsTableNeedsItsVariables) {
  TempTree t;
  t.file("pf" / kChrome);
  auto found = first_browser(windows_browser_candidates(env_of({{"PATH", (t.root / "pf").string()}})), false);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(), "no Chrome/Edge found; pass --browser");
}

// The command name ranks above the directory: google-chrome-stable in b2 beats google-chrome in
// b1, although b1 comes first in PATH. The directory order decides only between files of the same
// command, as with the two chromium files.
TEST(BrowserDiscoveryTest, LinuxTable) {
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // executable
    std::vector<fs::path> plain_files;  // not executable
    std::vector<fs::path> dirs;
    std::optional<fs::path> expect;
  } cases[] = {
      {"command order wins over PATH order", {"b1/google-chrome", "b2/google-chrome-stable"}, {}, {},
       "b2/google-chrome-stable"},
      {"PATH order among the same command", {"b1/chromium", "b2/chromium"}, {}, {}, "b1/chromium"},
      {"directory named like the command is skipped", {"b2/chromium"}, {}, {"b1/google-chrome", "b1/chromium"},
       "b2/chromium"},
      {"non-executable file is skipped", {"b2/microsoft-edge"}, {"b1/chromium-browser"}, {}, "b2/microsoft-edge"},
      {"PATH before the fixed install paths", {"opt/google/chrome/chrome", "b2/microsoft-edge-stable"}, {}, {},
       "b2/microsoft-edge-stable"},
      {"fixed chrome before fixed edge", {"opt/microsoft/msedge/msedge", "opt/google/chrome/chrome"}, {}, {},
       "opt/google/chrome/chrome"},
      {"nothing found", {"b1/firefox"}, {"b1/chromium"}, {"opt/google/chrome/chrome"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so files from one row cannot satisfy the next.
    TempTree t;
    t.dir("b1");
    t.dir("b2");
    for (const auto& f : c.files) t.file(f, true);
    for (const auto& f : c.plain_files) t.file(f, false);
    for (const auto& d : c.dirs) t.dir(d);
    // Empty and relative PATH entries are ignored.
    auto env = env_of({{"PATH", "::relative:" + (t.root / "b1").string() + ":" + (t.root / "b2").string()}});
    auto found = first_browser(linux_browser_candidates(env, t.root), true);
    if (c.expect) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().chain();
      EXPECT_EQ(*found, t.root / *c.expect) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().chain(), "no Chrome/Edge found; pass --browser") << c.name;
    }
  }
}

TEST(BrowserDiscoveryTest, LinuxTableFollowsLinksAndWorksWithoutPath) {
  TempTree t;
  auto real = t.file("real/chrome-binary");
  t.dir("b1");
  fs::create_symlink(real, t.root / "b1" / "chromium");
  fs::create_symlink(t.root / "missing", t.root / "b1" / "google-chrome");  // dangling: skipped
  auto found = first_browser(linux_browser_candidates(env_of({{"PATH", (t.root / "b1").string()}}), t.root), true);
  ASSERT_TRUE(found) << found.error().chain();
  // The path of the link is returned, not the real/chrome-binary it points to.
  EXPECT_EQ(*found, t.root / "b1" / "chromium");

  t.file("opt/google/chrome/chrome");
  // With no PATH variable, the chromium link still present in b1 is out of reach and only the
  // fixed paths remain.
  auto fixed = first_browser(linux_browser_candidates(env_of({}), t.root), true);
  ASSERT_TRUE(fixed) << fixed.error().chain();
  EXPECT_EQ(*fixed, t.root / "opt/google/chrome/chrome");
}
