// TCP connections, the HTTP CONNECT tunnel through a proxy, and the reading
// of an HTTP status.

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "kiv/url.hpp"
#include "kiv/ws.hpp"
#include "stream_internal.hpp"

namespace kiv::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Opens TCP connections to a WebSocket or HTTP server, either straight to it or through a proxy
// that is asked for a CONNECT tunnel. open_stream_on checks host and port, connects through
// connect_tcp_on, and for a proxy also sends the CONNECT text and lets parse_status read the
// answer. Both routes end in one connected socket with the same options, handed to the caller.
// Network failures come back as Result errors, and nothing is shared between calls.
std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes give 4 * 2 + 1 = 9. The returned count leaves out the NUL, so
  // the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// make_address and the resolver want an IPv6 address bare, while a URL host carries it as [::1]. A
// lone bracket is left in place.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Length of the Unicode white-space character at s[i] (valid UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Past the end this reads as 0, so a sequence cut short never indexes outside the string.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                                     // U+1680
  // The <= 0x8A test also lets through values below 0x80, such as the 0 read past the end; the
  // return sorts those out.
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return at(2) >= 0x80 ? 3 : 0;                                                                // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                                     // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                                     // U+3000
  return 0;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ws" || scheme == "http") return 80;
  return std::nullopt;
}

std::string connect_request(std::string_view host, std::uint16_t port, const std::optional<ProxyCredentials>& creds) {
  // The host goes in as given, so an IPv6 address must still have its brackets here, or its colons
  // would run into the port.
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
  // The list holds at least one endpoint by now, so `last` is set by a real failure before it is
  // returned.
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
  // encoded_host keeps the brackets of an IPv6 address, which the CONNECT request needs;
  // connect_tcp_on removes them for itself.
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
    // 80 whatever the proxy's scheme, unlike the target, whose scheme picks the default.
    const std::uint16_t proxy_port = proxy->has_port() ? proxy->port_number() : 80;
    auto tunnel = co_await connect_tcp_on(ex, proxy_host, proxy_port);
    if (!tunnel) co_return wrap(std::move(tunnel).error(), "connect proxy {}:{}", proxy_host, proxy_port);
    socket = std::move(*tunnel);

    // Kept in a local because async_write only refers to the bytes until it completes.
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
  // Sends small writes at once instead of letting Nagle's algorithm hold them back; both routes
  // pass through here.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return os_error(ec);
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> open_stream(const boost::urls::url& target,
                                                 const std::optional<boost::urls::url>& proxy) {
  co_return co_await open_stream_on(co_await asio::this_coro::executor, target, proxy);
}

// For "HTTP/1.1 200 OK" the second piece is 200. The first piece is not checked, and the result
// may be any number up to 65535, so the caller has to judge it.
Result<std::uint16_t> parse_status(std::string_view head) {
  // Second piece of the head split at runs of Unicode white space.
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < head.size())
      if (std::size_t n = space_at(head, i)) i += n;
      else break;
  };
  // Single-byte steps are enough, as no UTF-8 continuation byte can pass for the start of a
  // white-space character.
  auto skip_word = [&] {
    while (i < head.size() && space_at(head, i) == 0) ++i;
  };
  skip_space();
  skip_word();
  skip_space();
  std::size_t start = i;
  skip_word();
  std::string_view code = head.substr(start, i - start);
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return make_error("malformed HTTP response");
  unsigned long value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return make_error("malformed HTTP response");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so the value never exceeds 655359 before it is refused, and the
    // final cast loses nothing.
    if (value > 65535) return make_error("malformed HTTP response");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace kiv::ws
