// Where a URL's password sits, for messages and for the command line that
// other users can read: found by characters alone, erring towards hiding a
// little more than the password rather than any of it less.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "base/url_password.hpp"

namespace kiv {
namespace {

TEST(UrlPassword, FoundByCharactersAlone) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},  // no password
      {"http://user:@proxy", "http://user:***@proxy"},       // an empty one is still marked
      {"http://proxy:3128", "http://proxy:3128"},
      {"user:pw@proxy:3128", "user:pw@proxy:3128"},              // "user" is its scheme
      {"https:u:pw@relay", "https:u:***@relay"},                 // no "//"
      {"http://u:p@ss/w#rd@proxy", "http://u:***@proxy"},        // '@', '/', '#' inside
      {"http://u:a:b@proxy", "http://u:***@proxy"},              // ':' inside
      {"http://:pw@proxy", "http://:***@proxy"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_password(c.text), c.shown) << c.text;
}

// The arguments as the kernel shows them: each one's bytes up to the end of
// its original length, NULs included.
std::vector<std::string> hidden(std::vector<std::string> args) {
  std::vector<std::vector<char>> store;
  for (const auto& a : args) {
    store.emplace_back(a.begin(), a.end());
    store.back().push_back(0);
  }
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  cli::hide_proxy_passwords(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> out;
  for (const auto& s : store) out.emplace_back(s.data(), s.size() - 1);
  return out;
}

TEST(UrlPassword, ProxyPasswordsLeaveTheCommandLine) {
  using V = std::vector<std::string>;
  const std::string z(1, '\0');
  EXPECT_EQ(hidden({"kiv", "run", "--proxy", "http://u:secret@p:1"}),
            (V{"kiv", "run", "--proxy", "http://u:***@p:1" + z + z + z}));
  EXPECT_EQ(hidden({"kiv", "run", "--proxy=http://u:secret@p:1"}),
            (V{"kiv", "run", "--proxy=http://u:***@p:1" + z + z + z}));
  // Short passwords: as many stars as there were bytes.
  EXPECT_EQ(hidden({"kiv", "--proxy", "u:ab@p"}), (V{"kiv", "--proxy", "u:**@p"}));
  // Other options, values after "--", and values without a password stay.
  EXPECT_EQ(hidden({"kiv", "--relay", "http://u:secret@r", "--proxy", "p:3128", "--", "--proxy", "u:pw@p"}),
            (V{"kiv", "--relay", "http://u:secret@r", "--proxy", "p:3128", "--", "--proxy", "u:pw@p"}));
  EXPECT_EQ(hidden({"kiv", "--proxyx=u:pw@p", "--proxy"}), (V{"kiv", "--proxyx=u:pw@p", "--proxy"}));
}

}  // namespace
}  // namespace kiv
