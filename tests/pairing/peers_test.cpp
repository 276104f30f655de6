/*
 * Pins down how pairing records are kept in peers.json: the exact JSON written, what loading
 * accepts and how it words its errors, the listing, and which old records a new one replaces.
 * Records are mostly built by peer with one fixed relay and routing id, then reduced by names to
 * name/key pairs, so that an expected list shows order and identity at once. Tests that touch the
 * disk each work in a TempDir of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"
#include "pairing/peers.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

Peer peer(std::string name, std::string pub = "k") { return {std::move(name), "https://r.example", "rid", std::move(pub)}; }

std::vector<std::string> names(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.name + "/" + p.peer_pub);
  return out;
}

}  // namespace

TEST(PeersTest, FileTextIsExact) {
  EXPECT_EQ(peers_file_text({}), "[]");
  std::vector<Peer> two = {
      {"laptop", "https://relay.example.com/base", "abcdefghijklmnopqrstuvwxyz", "PUB="},
      {"q\"b\\s\n\x01 é…", " raw url ", "r", "p"},
  };
  EXPECT_EQ(peers_file_text(two),
            "[\n"
            "  {\n"
            "    \"name\": \"laptop\",\n"
            "    \"relay_url\": \"https://relay.example.com/base\",\n"
            "    \"routing_id\": \"abcdefghijklmnopqrstuvwxyz\",\n"
            "    \"peer_pub\": \"PUB=\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"q\\\"b\\\\s\\n\\u0001 é…\",\n"
            "    \"relay_url\": \" raw url \",\n"
            "    \"routing_id\": \"r\",\n"
            "    \"peer_pub\": \"p\"\n"
            "  }\n"
            "]");
  auto back = parse_peers(peers_file_text(two));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
}

TEST(PeersTest, SaveAndLoad) {
  TempDir dir;
  const fs::path config = dir.path / "config";
  // A directory that does not exist counts as an empty registry, not as an error.
  auto empty = load_peers(config);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(config));  // loading never creates anything

  std::vector<Peer> list = {peer("a", "1"), peer("b", "2")};
  ASSERT_TRUE(save_peers(config, list));
  EXPECT_EQ(slurp(config / "peers.json"), peers_file_text(list));
  // Routing ids are enough to knock a pairing off the relay: owner-only.
  EXPECT_EQ(fs::status(config / "peers.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_all);
  auto loaded = load_peers(config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, list);

  ASSERT_TRUE(save_peers(config, {}));
  EXPECT_EQ(slurp(config / "peers.json"), "[]");
}

TEST(PeersTest, ListingEscapesWhatTheOtherSideChoseAndTheFileKeepsItRaw) {
  TempDir dir;
  const std::vector<Peer> list = {{"pc\x1b]0;owned\x07\n", "https://r.example/\xc2\x9b", "abcdefgh", "k"}};
  // Control characters are spelled out, the two bytes \xc2\x9b as the one character U+009B, and
  // the newline in the name becomes \n, so one record stays on one line. The routing id is cut to
  // six characters plus an ellipsis, and the key is not shown.
  EXPECT_EQ(registry_listing(list), "pc\\u{1b}]0;owned\\u{7}\\n\thttps://r.example/\\u{9b}\tabcdef\u2026\n");
  ASSERT_TRUE(save_peers(dir.path, list));
  auto loaded = load_peers(dir.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, list);
}

TEST(PeersTest, HandEditedFiles) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  // Duplicate names load in file order; extra keys are dropped on the next save.
  spill(file, R"( [{"name":"x","relay_url":"u","routing_id":"r","peer_pub":"1","note":"hi"},
                  ["x","u","r","2"]] )");
  auto loaded = load_peers(dir.path);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(names(*loaded), (std::vector<std::string>{"x/1", "x/2"}));
  ASSERT_TRUE(save_peers(dir.path, *loaded));
  EXPECT_EQ(slurp(file).find("note"), std::string::npos);

  struct Case {
    std::string text, error;
  } cases[] = {
      {"[\n  {\n    \"name\": \"a\",\n    \"relay_url\": \"u\",\n    \"routing_id\": \"r\"\n  }\n]",
       "missing field `peer_pub` at line 6 column 3"},
      {"{}", "invalid type: map, expected an array at line 1 column 2"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[[\"a\",\"u\",\"r\"]]", "invalid length 3, expected an array of 4 strings at line 1 column 14"},
  };
  for (const auto& c : cases) {
    spill(file, c.text);
    auto r = load_peers(dir.path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), "parse " + file.string() + ": " + c.error);
  }
}

TEST(PeersTest, UpsertAndRemoveKeepOrder) {
  std::vector<Peer> list = {peer("a", "1"), peer("b", "2"), peer("a", "3"), peer("c", "4")};
  // Both records named a go and the new one is appended, not put in the place of either. The list
  // passed in stays as it was, so each check starts from the same four records.
  EXPECT_EQ(names(upsert_peer(list, peer("a", "5"))), (std::vector<std::string>{"b/2", "c/4", "a/5"}));
  EXPECT_EQ(names(upsert_peer(list, peer("A", "6"))),
            (std::vector<std::string>{"a/1", "b/2", "a/3", "c/4", "A/6"}));  // case-sensitive

  // The same device paired again under another name replaces its old record.
  EXPECT_EQ(names(upsert_peer(list, peer("d", "2"))), (std::vector<std::string>{"a/1", "a/3", "c/4", "d/2"}));

  // A key replaces only on its own relay: a device paired on two relays
  // keeps both pairings. Relays are compared as the URLs they are dialled by.
  struct Case {
    std::string relay;
    bool replaces;
  } cases[] = {
      {"https://r.example", true},
      {"  HTTPS://R.example/ ", true},
      {"wss://r.example:443", true},
      {"https://other.example", false},
      {"https://r.example:8443", false},
      {"https://r.example/sub", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // Key "2" belongs to b and the name d is new, so the relay alone decides whether b goes.
    // Letter case, outer spaces, a closing slash and wss with port 443 make no difference. A relay
    // that is not a URL matches nothing here, yet the record is still added.
    Peer elsewhere{"d", c.relay, "rid2", "2"};
    const auto kept = upsert_peer(list, elsewhere);
    const bool b_kept = std::any_of(kept.begin(), kept.end(), [](const Peer& p) { return p.name == "b"; });
    EXPECT_EQ(b_kept, !c.replaces) << c.relay;
    EXPECT_EQ(kept.back(), elsewhere) << c.relay;
  }

  auto removed = remove_peers_named(list, "a");
  EXPECT_EQ(removed.removed, 2u);
  EXPECT_EQ(names(removed.kept), (std::vector<std::string>{"b/2", "c/4"}));
  // Names are matched exactly: the trailing space matches nothing, and the list comes back whole.
  auto none = remove_peers_named(list, "a ");
  EXPECT_EQ(none.removed, 0u);
  EXPECT_EQ(none.kept, list);
}

TEST(PeersTest, AddingReportsWhatItReplaced) {
  TempDir dir;
  ASSERT_TRUE(save_peers(dir.path, {peer("a", "1"), peer("b", "2"), peer("c", "3")}));
  auto replaced = add_to_registry(kPeerRegistry, dir.path, peer("a", "2"));
  ASSERT_TRUE(replaced);
  // The new record hits a/1 by its name and b/2 by its key, so one addition replaces two, reported
  // in file order.
  EXPECT_EQ(names(*replaced), (std::vector<std::string>{"a/1", "b/2"}));
  EXPECT_EQ(names(*load_peers(dir.path)), (std::vector<std::string>{"c/3", "a/2"}));
  replaced = add_to_registry(kPeerRegistry, dir.path, peer("new", "9"));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->empty());
}
