// The client's state: its directory, its hosts registry, and the `hosts` and
// `unpair` commands over it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"
#include "kiv-client/commands.hpp"
#include "kiv-client/hosts.hpp"
#include "kiv-client/hosts_listing.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/keycodec.hpp"
#include <nlohmann/json.hpp>

using namespace kiv;
using namespace kiv::client;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

// Sets or unsets environment variables for one test and restores them after.
struct EnvOverride {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // May be called several times, also for the same name; each call remembers the value it
  // replaces. nullopt unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    // The value is copied at once, because the pointer from getenv may become invalid when the
    // environment changes.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvOverride() {
    // Undone in reverse, so the oldest value wins. If a variable goes from 1 to 2 to 3, the saved
    // values are 1 and 2; restoring 2 and then 1 ends where it began.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

// A host for tests that care only about name and key. The default "k" is not a decodable key,
// which the listing shows as invalid-key.
PairedHost host(std::string name, std::string pub = "k") {
  return {std::move(name), "https://r.example", "abcdefghijklmnopqrstuvwxyz", std::move(pub)};
}

// Joins name and key, so one comparison covers which entries are there and in what order.
std::vector<std::string> names(const std::vector<PairedHost>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.name + "/" + h.peer_pub);
  return out;
}

}  // namespace

TEST(ClientStateTest, DirectoryFromEnvironment) {
  // The columns go from strongest to weakest. KIV_CLIENT_DIR is used as it stands, while
  // kiv-client is appended below XDG_CONFIG_HOME and .config/kiv-client below HOME.
  struct Case {
    std::optional<std::string> client_dir, xdg, home;
    std::string expected;
  } cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"", "/x", "/h", "/x/kiv-client"},          // an empty override does not count
      {std::nullopt, "rel", "/h", "/h/.config/kiv-client"},  // XDG must be absolute
      {std::nullopt, std::nullopt, "/h", "/h/.config/kiv-client"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so its destructor restores the environment after each case and
    // none inherits from the one before.
    EnvOverride env;
    env.set("KIV_CLIENT_DIR", c.client_dir);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = resolve_client_dir();
    ASSERT_TRUE(dir) << c.expected;
    EXPECT_EQ(*dir, fs::path(c.expected));
  }
}

TEST(ClientStateTest, RegistryFileRoundTrip) {
  EXPECT_EQ(registry_file_text(kHostRegistry, {}), "[]");
  // The second host carries a quote, a newline, a control character, a non-ASCII letter and outer
  // spaces; saving and loading must neither trim nor change them.
  std::vector<PairedHost> two = {{"desk", "https://relay.example/base/", "abcdefghijklmnopqrstuvwxyz", "PUB="},
                                 {"q\"\n\x01 é", " raw ", "r", "p"}};
  // Pins the file format byte by byte: field order, two-space indent and no final newline. The
  // member peer_pub is stored as host_pub.
  EXPECT_EQ(registry_file_text(kHostRegistry, {two[0]}),
            "[\n"
            "  {\n"
            "    \"name\": \"desk\",\n"
            "    \"relay_url\": \"https://relay.example/base/\",\n"
            "    \"routing_id\": \"abcdefghijklmnopqrstuvwxyz\",\n"
            "    \"host_pub\": \"PUB=\"\n"
            "  }\n"
            "]");

  TempDir dir;
  const fs::path state = dir.path / "state";
  // A directory that does not exist reads as an empty registry, not as an error, and loading does
  // not create it.
  auto empty = load_hosts(state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(state));
  // Saving creates the missing directory.
  ASSERT_TRUE(save_hosts(state, two));
  EXPECT_EQ(slurp(state / "hosts.json"), registry_file_text(kHostRegistry, two));
  auto loaded = load_hosts(state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, two);
}

TEST(ClientStateTest, RegistryRejectsDamagedFiles) {
  TempDir dir;
  const fs::path file = dir.path / "hosts.json";
  // The text is written straight to the file that load_hosts reads. The third row shows that
  // peer_pub, the member's name in the code, is not accepted as a field name in the file.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"([{"name":"a","relay_url":"u","routing_id":"r"}])", "missing field `host_pub`"},
      {R"([{"name":"a","name":"b","relay_url":"u","routing_id":"r","host_pub":"p"}])", "duplicate field `name`"},
      {R"([{"name":"a","relay_url":"u","routing_id":"r","peer_pub":"p"}])", "missing field `host_pub`"},
      {R"({"name":"a"})", "expected an array"},
      {R"([{"name":1,"relay_url":"u","routing_id":"r","host_pub":"p"}])", "expected a string"},
      {"[] []", "trailing characters"},
  };
  for (const auto& c : cases) {
    spill(file, c.text);
    auto r = load_hosts(dir.path);
    ASSERT_FALSE(r) << c.text;
    // The message begins with the file's path, so a user can find the damaged file. The cause
    // follows somewhere after it, hence the substring search below.
    EXPECT_TRUE(r.error().chain().starts_with("parse " + file.string() + ": ")) << r.error().chain();
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
  }
}

TEST(ClientStateTest, UpsertReplacesAndMovesToTheEnd) {
  // "a" is in the list twice on purpose: an upsert removes every entry of that name and appends
  // the new one, leaving b/2 and a/4.
  std::vector<PairedHost> list = {host("a", "1"), host("b", "2"), host("a", "3")};
  EXPECT_EQ(names(upsert_peer(list, host("a", "4"))), (std::vector<std::string>{"b/2", "a/4"}));
  // "A" is another name, so nothing is replaced. The old entries also show that the first upsert
  // left list itself unchanged.
  EXPECT_EQ(names(upsert_peer(list, host("A", "5"))), (std::vector<std::string>{"a/1", "b/2", "a/3", "A/5"}));
  auto removed = remove_peers_named(list, "a");
  // removed counts both entries named "a", which lets a caller tell a removal from an unknown
  // name.
  EXPECT_EQ(removed.removed, 2u);
  EXPECT_EQ(names(removed.kept), (std::vector<std::string>{"b/2"}));
}

TEST(ClientStateTest, HostsAndUnpairCommands) {
  TempDir dir;
  testing::internal::CaptureStdout();
  // No registry file exists yet; that is a normal state and the command succeeds.
  ASSERT_TRUE(hosts_command(dir.path, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no paired hosts\n");

  auto missing = unpair_command("desk", dir.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "no host named \"desk\" (no hosts are paired)");
  EXPECT_FALSE(fs::exists(dir.path / "hosts.json"));  // nothing removed, nothing written

  // The keys of these hosts do not decode. The listing marks them invalid-key and goes on, so a
  // bad entry can still be seen and unpaired.
  ASSERT_TRUE(save_hosts(dir.path, {host("desk"), host("laptop")}));
  // Standard output is captured, not a terminal: whole values between tabs.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(hosts_command(dir.path, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "desk\thttps://r.example\tabcdefghijklmnopqrstuvwxyz\tinvalid-key\n"
            "laptop\thttps://r.example\tabcdefghijklmnopqrstuvwxyz\tinvalid-key\n");

  // The lookup is exact in case, and the error names the paired hosts to choose from.
  auto unknown = unpair_command("Desk", dir.path);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "no host named \"Desk\" (paired hosts: \"desk\", \"laptop\")");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(unpair_command("desk", dir.path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unpaired desk\n");
  // Read back from disk, so the removal must have been saved and the other host kept.
  auto left = load_hosts(dir.path);
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), (std::vector<std::string>{"laptop/k"}));
}

TEST(ClientStateTest, HostListingForms) {
  // The expected fingerprint is computed and not written out, so this test pins the layout of the
  // listing and not the fingerprint's own form.
  const std::string key = encode_key(Key32{});
  const std::string fp = key_fingerprint(Key32{});
  std::vector<PairedHost> hosts = {{"desk", "https://r.example", "abcdefghijklmnopqrstuvwxyz", key},
                                   {"büro\t\x1b[2J", "https://relay.example:8443/", "r2", key}};
  EXPECT_EQ(hosts_listing(hosts, ListingForm::lines),
            "desk\thttps://r.example\tabcdefghijklmnopqrstuvwxyz\t" + fp + "\n" +
                "büro\\t\\u{1b}[2J\thttps://relay.example:8443/\tr2\t" + fp + "\n");
  // Columns line up by characters, whatever the script.
  EXPECT_EQ(hosts_listing(hosts, ListingForm::table),
            "NAME             RELAY                        ROUTING ID                  KEY\n"
            "desk             https://r.example            abcdefghijklmnopqrstuvwxyz  " + fp + "\n"
            "büro\\t\\u{1b}[2J  https://relay.example:8443/  r2                          " + fp + "\n");
  auto json = nlohmann::json::parse(hosts_listing(hosts, ListingForm::json));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["name"], "büro\t\x1b[2J");  // the name as sent; JSON escapes it
  EXPECT_EQ(json[0]["key_fingerprint"], fp);
  // The JSON form gives the fingerprint in place of the stored key.
  EXPECT_FALSE(json[0].contains("host_pub"));
  // An empty JSON listing stays a valid array for scripts, while the table form prints a sentence
  // for people.
  EXPECT_EQ(hosts_listing({}, ListingForm::json), "[]\n");
  EXPECT_EQ(hosts_listing({}, ListingForm::table), "no paired hosts\n");
}
