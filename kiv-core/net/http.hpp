#pragma once
// The one plain HTTP exchange the program makes with the relay: a POST with an
// empty body on a connection of its own, answered by a status and a body that
// ends when the server closes the connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace kiv {

// Largest response head, counted up to and including the blank line.
inline constexpr std::size_t response_head_limit = 16384;

// Response head up to and including the blank line, read one byte at a time
// so that nothing behind it (TLS records, the body) is consumed. Works on any
// stream with async_read_some: a TCP socket or a TLS stream.
template <class Stream>
boost::asio::awaitable<Result<std::string>> read_response_head(Stream& stream) {
  std::string head;
  head.reserve(256);
  for (;;) {
    char byte;
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(&byte, 1),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n != 1) co_return make_error("connection closed during response");
    head.push_back(byte);
    if (head.size() >= 4 && std::string_view(head).substr(head.size() - 4) == "\r\n\r\n")
      co_return utf8::lossy(head);
    if (head.size() > response_head_limit) co_return make_error("response header too large");
  }
}

// The second white-space separated piece of the head as a status code.
Result<std::uint16_t> parse_status(std::string_view head);

struct HttpResponse {
  std::uint16_t status = 0;
  Bytes body;  // chunked coding already removed
};

// Bytes of the body read after the head at most; the rest is left unread.
inline constexpr std::size_t http_body_limit = 1048576;

// The exact request http_post writes for `target`.
std::string http_post_request(const boost::urls::url& target);

boost::asio::awaitable<Result<HttpResponse>> http_post(const boost::urls::url& target,
                                                       const std::optional<boost::urls::url>& proxy);

// A complete chunked body → its data; trailers after the last chunk are ignored.
Result<Bytes> decode_chunked(std::span<const std::uint8_t> raw);

}  // namespace kiv
