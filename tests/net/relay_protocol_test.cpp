// The relay contract as it appears on the wire: the paths peers dial and the
// routing ids the relay accepts.

#include <gtest/gtest.h>

#include "net/relay_protocol.hpp"

using namespace kiv::relay_protocol;

TEST(RelayProtocol, PathsAsDialled) {
  EXPECT_EQ(pair_path("7"), "/v1/pair/7");
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(channel_path(id, ChannelRole::host), "/v1/ch/abcdefghijklmnopqrstuvwxyz?role=host");
  EXPECT_EQ(channel_path(id, ChannelRole::client), "/v1/ch/abcdefghijklmnopqrstuvwxyz?role=client");
  EXPECT_EQ(kNameplatesPath, "/v1/nameplates");
}

TEST(RelayProtocol, RoleTextRoundTripsAndNothingElseParses) {
  for (auto role : {ChannelRole::host, ChannelRole::client}) EXPECT_EQ(parse_role(role_text(role)), role);
  for (std::string_view text : {"", "Host", "hosts", "client ", "both"})
    EXPECT_FALSE(parse_role(text)) << '"' << text << '"';
}

TEST(RelayProtocol, RoutingIdShape) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", true},
      {"234567abcdefghijklmnopqrst", true},
      {"abcdefghijklmnopqrstuvwxy", false},    // 25
      {"abcdefghijklmnopqrstuvwxyza", false},  // 27
      {"", false},
      {"Abcdefghijklmnopqrstuvwxyz", false},   // upper case
      {"abcdefghijklmnopqrstuvwxy1", false},   // not in the base32 alphabet
      {"abcdefghijklmnopqrstuvwxy8", false},
      {"abcdefghijklmnopqrstuvwx==", false},   // padding
      {"abcdefghijklmnopqrstuvwx/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_routing_id(c.id), c.valid) << c.id;
}
