#pragma once
// Pieces of the `connect` command that tests reach directly.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv-client/hosts.hpp"
#include "base/error.hpp"
#include "net/listen.hpp"

namespace kiv::client {

// The named host, or the only one when no name is given.
Result<PairedHost> select_host(const std::vector<PairedHost>& hosts, const std::optional<std::string>& name);

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool loopback = true;
};
// Where to serve DevTools: a listen address (net::parse_listen), refused when
// it is not loopback unless `allow_remote`.
Result<ListenAddress> listen_address(std::string_view text, bool allow_remote);

// How tools are told to reach the endpoint.
using net::authority_of;

}  // namespace kiv::client
