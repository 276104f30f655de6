// TCP connections and the HTTP CONNECT tunnel through a proxy.

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "net/url.hpp"
#include "net/ws.hpp"
#include "net/connect.hpp"
#include "net/http.hpp"

namespace kiv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

std::string connect_request(std::string_view host, std::uint16_t port, const std::optional<ProxyCredentials>& creds) {
  std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (creds) req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(creds->user + ":" + creds->password));
  req += "\r\n";
  return req;
}

asio::awaitable<Result<tcp::socket>> connect_tcp_on(asio::any_io_executor ex, std::string host, std::uint16_t port) {
  const std::string name = strip_brackets(host);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(name, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    // Asio's resolver runs getaddrinfo on a thread of its own: the event loop is never blocked.
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(name, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return os_error(rec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return make_error("could not resolve to any address");
  }
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return std::move(socket);
    last = cec;
    if (cec == asio::error::operation_aborted) break;  // cancelled: no further attempts
  }
  co_return os_error(last);
}

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  co_return co_await connect_tcp_on(co_await asio::this_coro::executor, std::move(host), port);
}

asio::awaitable<Result<tcp::socket>> open_stream_on(asio::any_io_executor ex, const boost::urls::url& target,
                                                    const std::optional<boost::urls::url>& proxy) {
  const std::string host = target.has_authority() ? std::string(target.encoded_host()) : std::string();
  if (host.empty()) co_return make_error("URL has no host");
  std::optional<std::uint16_t> port =
      target.has_port() ? std::optional<std::uint16_t>(target.port_number()) : default_port(target.scheme());
  if (!port) co_return make_error("URL has no port");

  tcp::socket socket(ex);
  if (!proxy) {
    auto direct = co_await connect_tcp_on(ex, host, *port);
    if (!direct) co_return wrap(std::move(direct).error(), "connect {}:{}", host, *port);
    socket = std::move(*direct);
  } else {
    const std::string proxy_host = proxy->has_authority() ? std::string(proxy->encoded_host()) : std::string();
    if (proxy_host.empty()) co_return make_error("proxy URL has no host");
    const std::uint16_t proxy_port = proxy->has_port() ? proxy->port_number() : 80;
    auto tunnel = co_await connect_tcp_on(ex, proxy_host, proxy_port);
    if (!tunnel) co_return wrap(std::move(tunnel).error(), "connect proxy {}:{}", proxy_host, proxy_port);
    socket = std::move(*tunnel);

    const std::string request = connect_request(host, *port, proxy_credentials(*proxy));
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return os_error(wec);
    auto head = co_await read_response_head(socket);
    if (!head) co_return wrap(std::move(head).error(), "proxy CONNECT");
    auto status = parse_status(*head);
    if (!status) co_return make_error("malformed HTTP response");
    if (*status == 407) co_return make_error("proxy requires unsupported auth");
    if (*status != 200) co_return make_error("proxy CONNECT failed with HTTP {}", *status);
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return os_error(ec);
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> open_stream(const boost::urls::url& target,
                                                 const std::optional<boost::urls::url>& proxy) {
  co_return co_await open_stream_on(co_await asio::this_coro::executor, target, proxy);
}

}  // namespace kiv::net
