#pragma once
// Pieces of the `connect` command that tests reach directly.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "kiv-client/hosts.hpp"
#include "base/error.hpp"
#include "net/listen.hpp"

namespace kiv::client {

// The hosts' names, quoted and joined by ", ", for messages.
std::string quoted_names(const std::vector<PairedHost>& hosts);

// The named host, or the only one when no name is given.
Result<PairedHost> select_host(const std::vector<PairedHost>& hosts, const std::optional<std::string>& name);

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool loopback = true;
};
// Where to serve DevTools: a listen address (net::parse_listen), or a port
// alone ("9222", ":9222") on 127.0.0.1; refused when it is not loopback
// unless `allow_remote`.
Result<ListenAddress> listen_address(std::string_view text, bool allow_remote);

// Counts failed attempts to reach the host, so that a host that stays away
// costs a few log lines, not one per attempt: the first failure is a warning,
// later ones are warned about when their count reaches 10, 100, 1000 …; the
// session that finally comes up reports how many failed before it.
struct FailureCount {
  std::uint64_t failed = 0;
  // Records a failure; true when this one is to be warned about.
  bool fail();
  // Records a session that came up; returns how many attempts had failed.
  std::uint64_t succeed() { return std::exchange(failed, 0); }
};

// How tools are told to reach the endpoint.
using net::authority_of;

}  // namespace kiv::client
