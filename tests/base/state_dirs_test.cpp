/*
 * Checks how environment variables decide the config directory, the data directory and the device
 * name. The environment belongs to the whole process, so each test makes its changes through an
 * EnvGuard, whose destructor puts the old values back even when an ASSERT leaves the test early.
 * Expected device names that depend on the machine come from hostname_file_fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/state_dirs.hpp"
#include "base/utf8.hpp"

using namespace kiv;

namespace {

// Sets or unsets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change of a name saves its value: KIV_CONFIG_DIR is set twice in one test,
    // and saving again would restore "rel/state".
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt means the variable was unset, which is restored by unsetting it; an empty string is a
  // value of its own.
  std::map<std::string, std::optional<std::string>> saved_;
};

// What device_name falls back to on this machine once the variables fail.
std::string hostname_file_fallback() {
  std::ifstream in("/etc/hostname", std::ios::binary);
  if (!in) return "kiv-device";
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!utf8::valid(text)) return "kiv-device";
  auto t = utf8::trim(text);
  return t.empty() ? "kiv-device" : std::string(t);
}

}  // namespace

TEST(StateDirsTest, OverrideNamesBothDirectoriesAndEmptyCountsAsUnset) {
  EnvGuard env;
  env.set("KIV_CONFIG_DIR", "rel/state");
  auto dirs = resolve_state_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir, "rel/state");  // taken as given, not made absolute
  EXPECT_EQ(dirs->data_dir, "rel/state");

  // An empty override gives way to HOME once both XDG variables are unset.
  env.set("KIV_CONFIG_DIR", "");
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  dirs = resolve_state_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir, "/home/someone/.config/kiv");
  EXPECT_EQ(dirs->data_dir, "/home/someone/.local/share/kiv");

  env.set("XDG_CONFIG_HOME", "/xdg/config");
  // A relative XDG path is passed over, so the data directory stays under HOME while the config
  // directory moves.
  env.set("XDG_DATA_HOME", "relative/ignored");
  dirs = resolve_state_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir, "/xdg/config/kiv");
  EXPECT_EQ(dirs->data_dir, "/home/someone/.local/share/kiv");
}

TEST(StateDirsTest, DeviceNamePrefersComputerNameThenHostName) {
  EnvGuard env;
  env.set("COMPUTERNAME", "  desk top  ");
  env.set("HOSTNAME", "other");
  EXPECT_EQ(device_name(), "  desk top  ");  // not trimmed

  env.set("COMPUTERNAME", std::nullopt);
  EXPECT_EQ(device_name(), "other");

  env.set("COMPUTERNAME", "\xff");  // not UTF-8: as if unset
  EXPECT_EQ(device_name(), "other");

  // An empty COMPUTERNAME does not fall through to HOSTNAME.
  env.set("COMPUTERNAME", "");
  // HOSTNAME is still "other" here, so this result shows it was not consulted.
  EXPECT_EQ(device_name(), hostname_file_fallback());

  env.set("COMPUTERNAME", std::nullopt);
  env.set("HOSTNAME", std::nullopt);
  EXPECT_EQ(device_name(), hostname_file_fallback());
}
