#pragma once
// The one plain HTTP exchange the program makes with the relay: a POST with an
// empty body on a connection of its own, answered by a status and a body that
// ends when the server closes the connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/url_parser.hpp"
#include "base/utf8.hpp"

namespace kiv {

// How a response head is read: the one reader below serves both the relay's
// exchanges and the browser's version query, which differ only in these.
struct HeadRules {
  std::size_t limit;          // bytes buffered without a blank line before giving up
  std::size_t read_size;      // 1 leaves everything behind the head unread
  std::string_view closed;    // message when the stream ends before the head does
  bool report_read_errors;    // a failed read gives its own error rather than `closed`
};

// Reads into `buf` until it holds CR LF CR LF and returns where that starts;
// with a read size above 1, `buf` may also hold bytes of the body.
template <class Stream>
boost::asio::awaitable<Result<std::size_t>> read_head(Stream& stream, std::string& buf, const HeadRules& rules) {
  for (;;) {
    const std::size_t before = buf.size();
    buf.resize(before + rules.read_size);
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf.data() + before, rules.read_size),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    buf.resize(before + n);
    if (ec && ec != boost::asio::error::eof && rules.report_read_errors) co_return os_error(ec);
    if (ec || n == 0) co_return make_error("{}", rules.closed);
    // Only the new bytes (and the three before them) can complete a separator.
    const auto end = buf.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end != std::string::npos) co_return end;
    if (buf.size() > rules.limit) co_return make_error("response header too large");
  }
}

// Largest response head from the relay or a proxy, counted up to and
// including the blank line.
inline constexpr std::size_t response_head_limit = 16384;

// Response head up to and including the blank line, read one byte at a time
// so that nothing behind it (TLS records, the body) is consumed. Works on any
// stream with async_read_some: a TCP socket or a TLS stream.
template <class Stream>
boost::asio::awaitable<Result<std::string>> read_response_head(Stream& stream) {
  static constexpr HeadRules rules{response_head_limit, 1, "connection closed during response", false};
  std::string head;
  head.reserve(256);
  KIV_CO_TRY(const std::size_t end, co_await read_head(stream, head, rules));
  head.resize(end + 4);
  co_return utf8::lossy(head);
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
std::string http_post_request(const Url& target);

// The whole exchange, from name resolution to the body's end, within
// `limit` ("request to {host}:{port} timed out after 30s ({step})").
boost::asio::awaitable<Result<HttpResponse>> http_post(const Url& target, const std::optional<Url>& proxy,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// A complete chunked body → its data; trailers after the last chunk are ignored.
Result<Bytes> decode_chunked(std::span<const std::uint8_t> raw);

}  // namespace kiv
