// State directories and the device name on Windows: the roaming
// application-data known folder (the local one required too), the override,
// and COMPUTERNAME before HOSTNAME, all through the wide environment.
#include <gtest/gtest.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "base/state_dirs.hpp"
#include "base/state_files.hpp"
#include "base/text_windows.hpp"
#include "support/scratch.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

std::optional<std::wstring> get_env(const std::wstring& name) {
  const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), n));
  return value;
}

// Sets or unsets environment variables (as UTF-16, so that text no UTF-8
// can hold gets in) for one test and restores them after.
class EnvGuard {
 public:
  void set(const std::wstring& name, std::optional<std::wstring> value) {
    if (!saved_.count(name)) saved_[name] = get_env(name);
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

fs::path known(const KNOWNFOLDERID& id) {
  PWSTR p = nullptr;
  EXPECT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)));
  fs::path out = p ? fs::path(p) : fs::path();
  ::CoTaskMemFree(p);
  return out;
}

// Points the user's roaming application-data folder elsewhere for one test,
// where the shell reads it: the user's shell-folder settings.
struct RoamingFolderMoved {
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  HKEY key = nullptr;
  std::optional<std::wstring> before;
  bool moved = false;
  explicit RoamingFolderMoved(const fs::path& to) {
    fs::create_directories(to);
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    wchar_t old[MAX_PATH * 4];
    DWORD size = sizeof old, type = 0;
    if (::RegQueryValueExW(key, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
        type == REG_EXPAND_SZ)
      before = std::wstring(old, size / sizeof(wchar_t) - 1);
    moved = set(to.wstring()) && known(FOLDERID_RoamingAppData) == to;
  }
  bool set(const std::wstring& value) {
    return ::RegSetValueExW(key, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~RoamingFolderMoved() {
    if (!key) return;
    if (before)
      set(*before);
    else
      ::RegDeleteValueW(key, L"AppData");
    ::RegCloseKey(key);
  }
};

const std::wstring kZoe = L"Zo\u00eb \u00c5ngstr\u00f6m";

}  // namespace

TEST(StateDirsWindowsTest, KnownFoldersUnlessOverridden) {
  EnvGuard env;
  const fs::path given = fs::path(kZoe) / L"state";
  env.set(L"KIV_CONFIG_DIR", given.wstring());
  auto dirs = resolve_state_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir.wstring(), given.wstring());  // taken as given, not made absolute
  EXPECT_EQ(dirs->data_dir.wstring(), given.wstring());

  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty)
      env.set(L"KIV_CONFIG_DIR", std::wstring());
    else
      env.set(L"KIV_CONFIG_DIR", std::nullopt);
    dirs = resolve_state_dirs();
    ASSERT_TRUE(dirs);
    const fs::path roaming = known(FOLDERID_RoamingAppData);
    ASSERT_FALSE(roaming.empty());
    EXPECT_EQ(dirs->config_dir, roaming / "kiv" / "kiv" / "config");
    EXPECT_EQ(dirs->data_dir, roaming / "kiv" / "kiv" / "data");
  }
}

// A user whose folders are named outside ASCII: the state directory follows
// the known folder, and saving and reading there work.
TEST(StateDirsWindowsTest, UserFolderNamedOutsideAscii) {
  EnvGuard env;
  env.set(L"KIV_CONFIG_DIR", std::nullopt);
  kiv::test::TempDir dir;
  const fs::path roaming = dir.path / kZoe / L"AppData" / L"Roaming";
  RoamingFolderMoved moved(roaming);
  if (!moved.moved) {
    std::cout << "[ SKIPPED  ] the roaming folder cannot be moved here\n";
    return;
  }
  auto dirs = resolve_state_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir.wstring(), (roaming / L"kiv" / L"kiv" / L"config").wstring());
  const fs::path file = dirs->config_dir / "identity.json";
  ASSERT_TRUE(write_json_atomic(file, "{}"));
  ASSERT_TRUE(write_json_atomic(file, "{\"v\":1}"));
  auto read = read_state_file(file);
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "{\"v\":1}");
}

TEST(StateDirsWindowsTest, DeviceNamePrefersComputerNameThenHostName) {
  EnvGuard env;
  env.set(L"COMPUTERNAME", L"  desk top  ");
  env.set(L"HOSTNAME", L"other");
  EXPECT_EQ(device_name(), "  desk top  ");  // not trimmed

  env.set(L"COMPUTERNAME", L"B\u00dcRO-\u65e5");
  EXPECT_EQ(device_name(), "B\xc3\x9cRO-\xe6\x97\xa5");  // as UTF-8

  env.set(L"COMPUTERNAME", std::nullopt);
  EXPECT_EQ(device_name(), "other");

  env.set(L"COMPUTERNAME", std::wstring(L"a\xd800"));  // a lone surrogate: as if unset
  EXPECT_EQ(device_name(), "other");

  // An empty COMPUTERNAME does not fall through to HOSTNAME.
  env.set(L"COMPUTERNAME", std::wstring());
  const std::string fallback = device_name();
  EXPECT_NE(fallback, "other");
  EXPECT_FALSE(fallback.empty());

  env.set(L"COMPUTERNAME", std::nullopt);
  env.set(L"HOSTNAME", std::nullopt);
  EXPECT_EQ(device_name(), fallback);
}
