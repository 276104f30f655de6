#pragma once
// The line the relay prints once it listens: the --relay URL to give to
// kiv-host and kiv-client, or what to do when there is no single such URL.

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace kiv::relay {

// `endpoint` is where the relay listens (the port actually bound), `tls`
// whether it serves https/wss itself. Ends with a line break.
std::string ready_line(const boost::asio::ip::tcp::endpoint& endpoint, bool tls);

}  // namespace kiv::relay
