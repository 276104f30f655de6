#pragma once
// The one plain HTTP exchange the program makes with the relay: a POST with an
// empty body on a connection of its own, answered by a status and a body that
// ends when the server closes the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "kiv/bytes.hpp"
#include "kiv/error.hpp"

namespace kiv {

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
