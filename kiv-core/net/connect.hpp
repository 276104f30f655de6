#pragma once
// Connections to the relay and the browser below TLS and WebSocket: TCP with
// name resolution, optionally through an HTTP CONNECT proxy.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/setup_deadline.hpp"
#include "net/url.hpp"

namespace kiv::net {

// Plain TCP with name resolution off the event loop; addresses tried in order.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port);

// TCP to the target (or through the proxy's CONNECT tunnel), TCP_NODELAY on.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> open_stream(const Url& target,
                                                                         const std::optional<Url>& proxy);

// The CONNECT request sent to a proxy for host:port.
std::string connect_request(std::string_view host, std::uint16_t port, const std::optional<ProxyCredentials>& creds);

// connect_tcp / open_stream with sockets created on `ex`, each step under
// `deadline` when there is one (its executor is `ex`). A step the deadline
// cut short fails with an error of its own: the caller asks the deadline.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_on(boost::asio::any_io_executor ex,
                                                                             std::string host, std::uint16_t port,
                                                                             SetupDeadline* deadline = nullptr);
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> open_stream_on(
    boost::asio::any_io_executor ex, const Url& target, const std::optional<Url>& proxy,
    SetupDeadline* deadline = nullptr);

// "host:port" of a target URL, the port explicit or the scheme's default.
std::string authority_text(const Url& target);

}  // namespace kiv::net
