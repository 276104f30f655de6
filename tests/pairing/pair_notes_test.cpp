// What both pair commands print for a person after a pairing: the key
// fingerprints to compare across the two screens and the replaced records.
#include <gtest/gtest.h>

#include <regex>

#include "crypto/fingerprint.hpp"
#include "crypto/keycodec.hpp"
#include "pairing/pair_flow.hpp"

using namespace kiv;

TEST(PairNotesTest, FingerprintsAreShortStableAndTheSameFromEitherForm) {
  Key32 a{}, b{};
  // Only the last byte differs from a, so the fingerprint has to depend on the key's end too.
  b[31] = 1;
  const std::string fa = key_fingerprint(a);
  EXPECT_TRUE(std::regex_match(fa, std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}"))) << fa;
  // SHA-256 of 32 zero bytes begins 66687aadf862.
  EXPECT_EQ(fa, "6668-7aad-f862");
  EXPECT_NE(key_fingerprint(b), fa);
  // The text form is decoded before hashing; text that does not decode gives a fixed word instead
  // of an error.
  EXPECT_EQ(key_fingerprint(encode_key(a)), fa);
  EXPECT_EQ(key_fingerprint("not base64"), "invalid-key");
}

TEST(PairNotesTest, NotesNameTheOtherSideAndWhatWasReplaced) {
  Key32 own{}, other{};
  other[0] = 7;
  // The first replaced record shares the new name and the second does not, which selects the two
  // different wordings below. The escape character must come out as visible text.
  pairing::Recorded recorded{"desk", other, {{"desk", "u", "r", "k1"}, {"old\x1b", "u", "r", "k2"}}};
  EXPECT_EQ(pairing::fingerprint_note(own, other, "host"),
            "key fingerprints: this machine " + key_fingerprint(own) + ", the host " + key_fingerprint(other) +
                " (the other screen shows the same two)\n");
  EXPECT_EQ(pairing::replacement_notes(recorded, "host"),
            "replaced the earlier host named desk\n"
            "replaced old\\u{1b}, an earlier pairing with the same host\n");

  // Words of plain characters stay bare, while a space, a quote or an empty name forces single
  // quotes. An inner quote closes the quoting, adds an escaped quote and reopens it.
  struct Case {
    std::string name, word;
  } cases[] = {{"desk", "desk"}, {"my-pc_2.lan", "my-pc_2.lan"}, {"https://r.example:8443/", "https://r.example:8443/"}, {"my desk", "'my desk'"}, {"it's", "'it'\\''s'"},
               {"", "''"}, {"a\x1b", "'a\\u{1b}'"}};
  for (const auto& c : cases) EXPECT_EQ(pairing::shell_word(c.name), c.word) << c.name;
}
