#pragma once
// Channel names and message checks shared by the tests that drive the real
// relay with WsClient.

#include <gtest/gtest.h>

#include <string>

#include "support/relay_fixture.hpp"

namespace kiv::test {

// A valid routing id (26 lower-case base32 characters) that differs per n.
inline std::string routing_id(int n) {
  std::string id(26, 'a');
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  for (int i = 0; i < 4; ++i, n /= 32) id[25 - i] = alphabet[n % 32];
  return id;
}

inline std::string channel_path(const std::string& id, const char* role) {
  return "/v1/ch/" + id + "?role=" + role;
}

// The /metrics sample counting refusals for `reason`.
inline std::string refusals(const char* reason) {
  return std::string("kiv_relay_refusals_total{reason=\"") + reason + "\"}";
}

inline void expect_ready(WsClient& c) {
  auto m = c.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, "ready");
}

inline void expect_binary(WsClient& c, const std::string& data) {
  auto m = c.read();
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, data);
}

}  // namespace kiv::test
