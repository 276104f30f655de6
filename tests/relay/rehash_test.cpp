// The --rehash-after setting as an operator writes it.

#include "rehash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RehashAfter, DurationsWithUnitsOrOff) {
  using std::chrono::milliseconds;
  const std::pair<const char*, milliseconds> good[] = {
      {"off", milliseconds(0)},          {"0", milliseconds(0)},
      {"90", milliseconds(90'000)},      {"90s", milliseconds(90'000)},
      {"60", milliseconds(60'000)},      {"1m", milliseconds(60'000)},
      {"5m", milliseconds(300'000)},     {"1h", milliseconds(3'600'000)},
      {"24h", milliseconds(86'400'000)}, {"86400s", milliseconds(86'400'000)},
  };
  for (const auto& [text, want] : good) {
    auto got = kiv::relay::parse_rehash_after(text);
    ASSERT_TRUE(got) << text << ": " << got.error().chain();
    EXPECT_EQ(*got, want) << text;
  }
  // Shorter than a minute could close one end again before the other, on a
  // longer reconnect delay, comes back.
  for (const char* text : {"", "on", "5 m", "5min", "m", "-5m", "0m", "0s", "59", "30s", "25h", "1441m", "86401",
                           "1.5m", "99999999999999999999s", "5mm"}) {
    auto got = kiv::relay::parse_rehash_after(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().chain().find("not a duration from 1m to 24h"), std::string::npos) << got.error().chain();
  }
}

}  // namespace
