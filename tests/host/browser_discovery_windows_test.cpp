// Finding Chrome or Edge on Windows through the real environment: the
// folder variables are pointed at a scratch tree for each case.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text_windows.hpp"
#include "browser.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::host;

namespace {

// The folder variables as they were, put back however a test ends.
struct FolderVariables {
  static constexpr const wchar_t* kNames[] = {L"ProgramFiles", L"ProgramFiles(x86)", L"LocalAppData"};
  std::vector<std::optional<std::wstring>> saved;
  FolderVariables() {
    for (const wchar_t* name : kNames) {
      std::wstring value(32768, L'\0');
      const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
      if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        saved.emplace_back();
      } else {
        value.resize(n);
        saved.emplace_back(value);
      }
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }
  ~FolderVariables() {
    for (std::size_t i = 0; i < saved.size(); ++i)
      ::SetEnvironmentVariableW(kNames[i], saved[i] ? saved[i]->c_str() : nullptr);
  }
};

enum Base { pf, pf86, local };
enum Product { chrome, edge };

const wchar_t* variable(Base base) { return FolderVariables::kNames[base]; }

fs::path relative(Product product) {
  return product == chrome ? fs::path("Google") / "Chrome" / "Application" / "chrome.exe"
                           : fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
}

struct Install {
  Base base;
  Product product;
  bool as_directory = false;  // a folder of that name, not a program
};

}  // namespace

TEST(BrowserDiscoveryWindowsTest, CandidatesInOrderFromTheFolderVariables) {
  const struct {
    const char* name;
    std::vector<Base> set;  // the variables set, each to its own folder
    std::vector<Install> installed;
    std::optional<Install> found;  // nullopt: none
  } cases[] = {
      {"Chrome in the 64-bit program folder first",
       {pf, pf86, local},
       {{pf, chrome}, {pf86, chrome}, {local, chrome}, {pf86, edge}, {pf, edge}},
       Install{pf, chrome}},
      {"then the 32-bit one", {pf, pf86, local}, {{pf86, chrome}, {local, chrome}, {pf, edge}}, Install{pf86, chrome}},
      {"Chrome for this user only, before Edge",
       {pf, pf86, local},
       {{local, chrome}, {pf86, edge}},
       Install{local, chrome}},
      {"Edge in the 32-bit program folder before the 64-bit one",
       {pf, pf86, local},
       {{pf, edge}, {pf86, edge}},
       Install{pf86, edge}},
      {"Edge in the 64-bit program folder", {pf, pf86, local}, {{pf, edge}}, Install{pf, edge}},
      {"never Edge under the local application-data folder", {pf, pf86, local}, {{local, edge}}, std::nullopt},
      {"a folder named chrome.exe is skipped",
       {pf, pf86, local},
       {{pf, chrome, true}, {pf86, edge}},
       Install{pf86, edge}},
      {"an unset variable skips its candidates",
       {pf86, local},
       {{pf, chrome}, {local, chrome}},
       Install{local, chrome}},
      {"nothing set: nothing found",
       {},
       {{pf, chrome}, {pf86, chrome}, {local, chrome}, {pf86, edge}, {pf, edge}},
       std::nullopt},
      {"nothing installed", {pf, pf86, local}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderVariables restore;
    test::TempDir tree("kiv-find-browser");
    // A user name with letters outside ASCII, as many have.
    const fs::path folders[] = {tree.path / "Program Files", tree.path / "Program Files (x86)",
                                tree.path / "Users" / L"J\u00f6rg \u5f20" / "AppData" / "Local"};
    for (Base base : c.set) ::SetEnvironmentVariableW(variable(base), folders[base].wstring().c_str());
    for (const auto& install : c.installed) {
      const fs::path at = folders[install.base] / relative(install.product);
      if (install.as_directory) {
        fs::create_directories(at);
      } else {
        test::spill(at, "MZ");
      }
    }
    auto found = find_browser();
    if (c.found) {
      ASSERT_TRUE(found) << found.error().chain();
      EXPECT_EQ(*found, folders[c.found->base] / relative(c.found->product));
    } else {
      ASSERT_FALSE(found) << found->string();
      EXPECT_EQ(found.error().chain(), "no Chrome/Edge found; pass --browser");
    }
  }
}

// A variable whose value is not valid UTF-16 (a lone surrogate) counts as
// unset, rather than standing for a path with a replacement character.
TEST(BrowserDiscoveryWindowsTest, AVariableThatIsNotUnicodeIsSkipped) {
  FolderVariables restore;
  test::TempDir tree("kiv-find-browser");
  const fs::path local = tree.path / "Local";
  test::spill(local / relative(chrome), "MZ");
  test::spill(tree.path / L"\uFFFD" / relative(chrome), "MZ");
  const std::wstring broken = tree.path.wstring() + L"\\\xD800";
  ::SetEnvironmentVariableW(L"ProgramFiles", broken.c_str());
  ::SetEnvironmentVariableW(L"LocalAppData", local.wstring().c_str());
  auto found = find_browser();
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, local / relative(chrome));
}
