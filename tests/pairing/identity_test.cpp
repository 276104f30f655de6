/*
 * Exercises key text encoding and the identity file that stores a key pair. The codec tests pin
 * base64 and base32 output to exact strings. The identity tests then use the encoder to build
 * expected or input JSON, call load_or_create_identity on a temporary directory, and compare both
 * the returned keys and the bytes on disk. An existing file, good or bad, has to keep its text,
 * and a bad one yields an error instead of new keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"
#include "pairing/identity.hpp"
#include "crypto/keycodec.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::slurp;
using kiv::test::spill;

// Setting the first byte apart from the other 31 lets a test tell two keys apart and notice bytes
// in the wrong order.
Key32 key_of(std::uint8_t first, std::uint8_t rest) {
  Key32 k;
  k.fill(rest);
  k[0] = first;
  return k;
}

const std::string kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

TEST(IdentityKeyCodecTest, EncodeIsStandardPaddedBase64) {
  EXPECT_EQ(encode_key(Key32{}), kZeroKey);
  Key32 k;
  // The cast wraps after 0xFF, so the bytes run F8 to FF and then 00 to 17. The first three, F8 F9
  // FA, split into the six-bit values 62, 15, 39 and 58, which are the "+Pn6" expected below.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xF8 + i);  // reaches '+' and '/'
  std::string text = encode_key(k);
  // 32 bytes make ten groups of three plus two left over, so eleven groups of four characters, the
  // last ending in one '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.substr(0, 4), "+Pn6");
  auto back = decode_key(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

TEST(IdentityKeyCodecTest, DecodeIsStrict) {
  const std::string good = encode_key(key_of(1, 0xAB));
  // Shows first that a well-formed key decodes; otherwise a decoder that refused everything would
  // pass the loop.
  ASSERT_TRUE(decode_key(good));
  const char* bad[] = {
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",     // 43: padding missing
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 45: extra padding
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",    // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 35 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // 33 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",    // unused low bits set
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA B=",   // white space
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",   // line break instead of padding
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_",    // URL-safe alphabet
      "AAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",     // padding in the middle
      "",
  };
  for (const char* text : bad) {
    auto r = decode_key(text);
    ASSERT_FALSE(r) << text;
    // The message is the same whatever the defect, and identity loading returns it as is.
    EXPECT_EQ(r.error().chain(), "invalid 32-byte base64 key");
  }
}

TEST(IdentityKeyCodecTest, Base32LowerFollowsRfc4648WithoutPadding) {
  auto b32 = [](std::string_view s) {
    return base32_lower(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(b32(""), "");
  // The byte 0x66 is 01100110: the first five bits give 12, 'm', and the remaining 110, filled
  // with zeros to 11000, give 24, 'y'.
  EXPECT_EQ(b32("f"), "my");
  EXPECT_EQ(b32("fo"), "mzxq");
  EXPECT_EQ(b32("foo"), "mzxw6");
  EXPECT_EQ(b32("foob"), "mzxw6yq");
  EXPECT_EQ(b32("fooba"), "mzxw6ytb");
  EXPECT_EQ(b32("foobar"), "mzxw6ytboi");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // 128 bits fill 25 groups of five ones, each '7', and leave three ones; padded to 11100 they
  // give 28, which is '4', for 26 characters in all.
  EXPECT_EQ(base32_lower(ones), "77777777777777777777777774");
}

TEST(IdentityTest, CreatedOnceThenReloaded) {
  TempDir dir;
  const fs::path config = dir.path / "new" / "config";  // missing parents are created
  auto first = load_or_create_identity(config);
  ASSERT_TRUE(first) << first.error().chain();
  const fs::path file = config / "identity.json";
  const std::string text = slurp(file);
  // Two keys of 44 characters plus 43 characters of braces, names, quotes, spaces and line breaks,
  // with no line break at the end.
  EXPECT_EQ(text.size(), 131u);
  EXPECT_EQ(text, identity_file_text(*first));
  EXPECT_EQ(text, "{\n  \"static_priv\": \"" + encode_key(first->private_key) + "\",\n  \"static_pub\": \"" +
                      encode_key(first->public_key) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new identity holds a matching pair; a loaded one is not held to this, as AcceptedFileShapes
  // shows.
  EXPECT_EQ(x25519_public(first->private_key).value(), first->public_key);

  auto second = load_or_create_identity(config);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(slurp(file), text);
}

TEST(IdentityTest, AcceptedFileShapes) {
  TempDir dir;
  // Two distinct keys, so a loader that swapped the fields, or the positions in the array form,
  // would be caught.
  const std::string priv = encode_key(key_of(1, 2)), pub = encode_key(key_of(3, 4));
  const std::string shapes[] = {
      // Keys in any order, an extra key, surrounding white space.
      "\n {\"static_pub\": \"" + pub + "\", \"comment\": [1, {}], \"static_priv\": \"" + priv + "\"} \n",
      "[\"" + priv + "\", \"" + pub + "\"]",
  };
  for (const auto& text : shapes) {
    spill(dir.path / "identity.json", text);
    auto id = load_or_create_identity(dir.path);
    ASSERT_TRUE(id) << id.error().chain();
    // The public key is taken as stored, even though it does not match.
    EXPECT_EQ(id->private_key, key_of(1, 2));
    EXPECT_EQ(id->public_key, key_of(3, 4));
    EXPECT_EQ(slurp(dir.path / "identity.json"), text);  // never rewritten
  }
}

TEST(IdentityTest, BadFilesAreReportedAndNeverReplaced) {
  TempDir dir;
  const fs::path file = dir.path / "identity.json";
  const std::string good = encode_key(key_of(1, 2));
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\n  \"static_priv\": \"" + good + "\"\n}", "parse " + file.string() + ": missing field `static_pub` at line 3 column 1"},
      {"{\"static_pub\": \"" + good + "\", \"static_pub\": \"" + good + "\"}",
       "parse " + file.string() + ": duplicate field `static_pub` at line 1 column 75"},
      {"{\"static_priv\": \"" + good + "\", \"static_pub\": \"" + good + "\"}x",
       "parse " + file.string() + ": trailing characters at line 1 column 126"},
      {"", "parse " + file.string() + ": EOF while parsing a value at line 1 column 0"},
      // Both keys invalid: one error, for the private key, without the path.
      {"{\"static_priv\": \"AAAA\", \"static_pub\": \"BBBB\"}", "invalid 32-byte base64 key"},
      {"{\"static_priv\": \"" + good + "\", \"static_pub\": \"" + good.substr(0, 43) + "\"}", "invalid 32-byte base64 key"},
  };
  for (const auto& c : cases) {
    spill(file, c.text);
    auto id = load_or_create_identity(dir.path);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().chain(), c.error);
    EXPECT_EQ(slurp(file), c.text);
  }

  // A directory in the file's place exists but cannot be read, so it must give a read error and
  // not count as a missing identity to be created.
  fs::remove(file);
  fs::create_directory(file);
  auto id = load_or_create_identity(dir.path);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().chain(), "read " + file.string() + ": Is a directory");
}
