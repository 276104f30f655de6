// TCP connections and the HTTP CONNECT tunnel through a proxy.

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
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
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five input bytes give 4 * 2 + 1 = 9; the call returns 8, and the
  // resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The target's serialized host ("" without one) and its port: the explicit
// one, else the scheme's default.
std::string target_host(const Url& target) { return target.host.value_or(""); }
std::optional<std::uint16_t> target_port(const Url& target) {
  return target.port ? target.port : default_port(target.scheme);
}

// URLs write IPv6 hosts as "[::1]", but make_address and the resolver want "::1". Anything not
// enclosed in brackets is returned unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

// The host goes in as given, so an IPv6 literal has to keep its brackets here to stay distinct
// from the port. User "a" with password "b" is sent as the base64 of "a:b", which is "YTpi". The
// final blank line ends the head.
std::string connect_request(std::string_view host, std::uint16_t port, const std::optional<ProxyCredentials>& creds) {
  std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (creds) req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(creds->user + ":" + creds->password));
  req += "\r\n";
  return req;
}

namespace {

// A name resolution that can be walked away from: getaddrinfo cannot be
// interrupted, so the lookup owns its state and finishes on its own while
// the caller stops waiting for it (when the setup deadline passes or the
// caller is cancelled).
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& ex) : resolver(ex), finished(ex) {
    // With no reachable expiry the timer serves as an event: a wait on it ends only through a
    // cancel. Left at its default expiry, it would count as expired and the wait would end at
    // once.
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::resolver resolver;
  asio::steady_timer finished;  // cancelled when the lookup is over
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  // Tells a wake-up by the finished lookup from one by the deadline or a cancelled caller, as all
  // of them end the same timer wait.
  bool done = false;
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor ex, const std::string& name,
                                                            std::uint16_t port, SetupDeadline* deadline) {
  auto lookup = std::make_shared<PendingLookup>(ex);
  // Asio's resolver runs getaddrinfo on a thread of its own: the event loop is never blocked.
  lookup->resolver.async_resolve(name, std::to_string(port),
                                 [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                   lookup->ec = ec;
                                   lookup->results = std::move(results);
                                   // The outcome is stored before the cancel, because the cancel
                                   // is what resumes the coroutine that reads it.
                                   lookup->done = true;
                                   lookup->finished.cancel();
                                 });
  auto step = SetupDeadline::step(deadline, "name resolution", [lookup] { lookup->finished.cancel(); });
  (void)co_await lookup->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!lookup->done) {
    // The resolver's handler still runs later, with an error, and writes into the lookup. Its own
    // shared_ptr keeps that memory alive after this coroutine has returned.
    lookup->resolver.cancel();
    co_return make_error("name resolution abandoned");
  }
  if (lookup->ec) co_return os_error(lookup->ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  // Guarantees connect_tcp_on at least one endpoint to try; with none, its loop would end with no
  // error recorded to report.
  if (endpoints.empty()) co_return make_error("could not resolve to any address");
  co_return endpoints;
}

}  // namespace

// A numeric address skips the resolver; a name may yield several endpoints, tried in the
// resolver's order until one connects. If the first refuses and the second connects, the caller
// sees only success; if both fail, it gets the second's error.
asio::awaitable<Result<tcp::socket>> connect_tcp_on(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                                    SetupDeadline* deadline) {
  const std::string name = strip_brackets(host);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(name, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    KIV_CO_TRY(endpoints, co_await resolve(ex, name, port, deadline));
  }
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // Each attempt gets a new socket, since endpoints may differ in address family and a failed
    // attempt leaves its socket behind.
    tcp::socket socket(ex);
    auto step = SetupDeadline::step(deadline, "TCP connect", closing(socket));
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // The socket can be closed after the connect succeeded but before this coroutine resumes. The
    // error code is then clear though the socket is unusable, so that case is recorded as aborted,
    // which also ends the loop.
    if (!cec && socket.is_open()) co_return std::move(socket);
    last = cec ? cec : asio::error::operation_aborted;
    if (last == asio::error::operation_aborted) break;  // cancelled or out of time: no further attempts
  }
  co_return os_error(last);
}

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  co_return co_await connect_tcp_on(co_await asio::this_coro::executor, std::move(host), port);
}

asio::awaitable<Result<tcp::socket>> open_stream_on(asio::any_io_executor ex, const Url& target,
                                                    const std::optional<Url>& proxy,
                                                    SetupDeadline* deadline) {
  const std::string host = target_host(target);
  if (host.empty()) co_return make_error("URL has no host");
  const std::optional<std::uint16_t> port = target_port(target);
  if (!port) co_return make_error("URL has no port");

  tcp::socket socket(ex);
  if (!proxy) {
    auto direct = co_await connect_tcp_on(ex, host, *port, deadline);
    if (!direct) co_return wrap(std::move(direct).error(), "connect {}:{}", host, *port);
    socket = std::move(*direct);
  } else {
    const std::string proxy_host = proxy->host.value_or("");
    if (proxy_host.empty()) co_return make_error("proxy URL has no host");
    const std::uint16_t proxy_port = proxy->port.value_or(80);
    auto tunnel = co_await connect_tcp_on(ex, proxy_host, proxy_port, deadline);
    if (!tunnel) co_return wrap(std::move(tunnel).error(), "connect proxy {}:{}", proxy_host, proxy_port);
    socket = std::move(*tunnel);

    const std::string request = connect_request(host, *port, proxy_credentials(*proxy));
    auto step = SetupDeadline::step(deadline, "proxy CONNECT", closing(socket));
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

asio::awaitable<Result<tcp::socket>> open_stream(const Url& target,
                                                 const std::optional<Url>& proxy) {
  co_return co_await open_stream_on(co_await asio::this_coro::executor, target, proxy, nullptr);
}

std::string authority_text(const Url& target) {
  const std::string host = target_host(target);
  const std::optional<std::uint16_t> port = target_port(target);
  return port ? fmt::format("{}:{}", host, *port) : host;
}

}  // namespace kiv::net
