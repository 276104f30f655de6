// The relay's second line: the --relay URL the programs will accept for the
// address it listens on.
#include <gtest/gtest.h>

#include "ready_line.hpp"

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(ReadyLineTest, NamesAUrlTheProgramsAccept) {
  struct Case {
    std::string address;
    unsigned short port;
    bool tls;
    std::string line;
  } cases[] = {
      {"127.0.0.1", 8080, false, "relay ready: use --relay http://127.0.0.1:8080\n"},
      {"::1", 80, false, "relay ready: use --relay http://localhost\n"},
      {"127.0.0.1", 8443, true, "relay ready: use --relay https://127.0.0.1:8443 (or the name on the certificate)\n"},
      {"0.0.0.0", 443, true,
       "relay ready: use --relay https://NAME, NAME being this machine's name on the certificate\n"},
      {"::", 8443, true,
       "relay ready: use --relay https://NAME:8443, NAME being this machine's name on the certificate\n"},
      {"0.0.0.0", 8080, false,
       "relay ready without TLS (on this machine: --relay http://127.0.0.1:8080): other machines need https, from "
       "--tls-cert/--tls-key or a proxy in front, and then use --relay https://NAME with the certificate's name\n"},
      {"10.1.2.3", 8080, false,
       "relay ready without TLS: other machines need https, from --tls-cert/--tls-key or a proxy in front, and then "
       "use --relay https://NAME with the certificate's name\n"},
  };
  // The whole line is compared, trailing newline included.
  for (const auto& c : cases)
    EXPECT_EQ(kiv::relay::ready_line(tcp::endpoint(make_address(c.address), c.port), c.tls), c.line) << c.address;
}
