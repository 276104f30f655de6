#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/hex.hpp"
#include "crypto/spake2.hpp"

using namespace kiv;
using namespace kiv::spake2;
using kiv::test::from_hex;
using kiv::test::to_hex;

namespace {

nlohmann::json load_cases() {
  std::ifstream in(std::string(KIV_TEST_DATA) + "/pairing.json");
  auto doc = nlohmann::json::parse(in);
  auto cases = doc.at("cases");
  cases.push_back(doc.at("wrong_password"));
  return cases;
}

}  // namespace

// Messages and keys computed by an independent implementation from the same
// random inputs.
TEST(Spake2Vectors, MessagesAndSharedKeys) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.at("label").get<std::string>());
    const std::string host_password = c.at("password");
    const std::string client_password = c.value("client_password", host_password);
    EXPECT_EQ(to_hex(password_scalar(as_bytes(host_password))), c.at("password_scalar_w").get<std::string>());

    auto host = Spake2::start_with_random(as_bytes(host_password),
                                          kiv::test::from_hex_array<Random>(c.at("host_random").get<std::string>()));
    auto client = Spake2::start_with_random(
        as_bytes(client_password), kiv::test::from_hex_array<Random>(c.at("client_random").get<std::string>()));
    EXPECT_EQ(to_hex(host.message()), c.at("host_spake2_message").get<std::string>());
    EXPECT_EQ(to_hex(client.message()), c.at("client_spake2_message").get<std::string>());

    auto host_key = host.finish(client.message());
    auto client_key = client.finish(host.message());
    ASSERT_TRUE(host_key && client_key);
    EXPECT_EQ(to_hex(*host_key), c.value("host_shared_key", c.value("shared_key", std::string())));
    EXPECT_EQ(to_hex(*client_key), c.value("client_shared_key", c.value("shared_key", std::string())));
  }
}

TEST(Spake2, FreshScalarsAgree) {
  auto a = Spake2::start(as_bytes("7-acid-acorn-acre"));
  auto b = Spake2::start(as_bytes("7-acid-acorn-acre"));
  EXPECT_NE(a.message(), b.message());
  EXPECT_EQ(*a.finish(b.message()), *b.finish(a.message()));
}

// A peer message of the wrong shape, or whose point is not a usable group
// element, is a wrong code.
TEST(Spake2, RejectsBadPeerMessages) {
  auto me = Spake2::start(as_bytes("7-acid-acorn-acre"));
  const auto good = Spake2::start(as_bytes("7-acid-acorn-acre")).message();
  auto with_side = [&](std::uint8_t side) {
    auto m = good;
    m[0] = side;
    return std::vector<std::uint8_t>(m.begin(), m.end());
  };
  auto with_point = [](std::string_view hex) {
    auto m = from_hex(hex);
    m.insert(m.begin(), kSymmetricSide);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
  } cases[] = {
      {"32 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"34 bytes", [&] {
         std::vector<std::uint8_t> m(good.begin(), good.end());
         m.push_back(0);
         return m;
       }()},
      {"side A", with_side(0x41)},
      {"side B", with_side(0x42)},
      {"identity", with_point("0100000000000000000000000000000000000000000000000000000000000000")},
      {"small order point", with_point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"not on the curve", with_point("0200000000000000000000000000000000000000000000000000000000000000")},
      {"non-canonical", with_point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  for (const auto& c : cases) {
    auto r = me.finish(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::wrong_code) << c.name;
  }
}
