#pragma once
// Pieces of the connection layer shared by its source files.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>

#include "kiv/error.hpp"
#include "kiv/url.hpp"

namespace kiv::ws {

std::optional<std::uint16_t> default_port(std::string_view scheme);

// The CONNECT request sent to a proxy for host:port.
std::string connect_request(std::string_view host, std::uint16_t port, const std::optional<ProxyCredentials>& creds);

// connect_tcp / open_stream with sockets created on `ex`.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_on(boost::asio::any_io_executor ex,
                                                                             std::string host, std::uint16_t port);
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> open_stream_on(
    boost::asio::any_io_executor ex, const boost::urls::url& target, const std::optional<boost::urls::url>& proxy);

}  // namespace kiv::ws
