// One POST per connection, body read until the server closes.

#include "net/http.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "net/tls.hpp"
#include "base/utf8.hpp"
#include "net/ws.hpp"
#include "net/connect.hpp"

namespace kiv {
namespace {

// Length of the Unicode white-space character at s[i] (valid UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // A position past the end reads as 0, which matches no continuation byte, so a character cut off
  // at the end of `s` counts as no space.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                                     // U+1680
  // `at(2) <= 0x8A` also lets through values below 0x80, among them the 0 of a missing byte; the
  // return turns those back into 0.
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return at(2) >= 0x80 ? 3 : 0;                                                                // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                                     // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                                     // U+3000
  return 0;
}


namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Walks the head line by line on a lower-cased ASCII copy, so the case of header name and value
// doesn't matter. Lines are split at LF only; the CR left at the end does no harm, since "chunked"
// is looked for anywhere after the colon.
bool announces_chunked(std::string_view head) {
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string line(head.substr(start, end - start));
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    constexpr std::string_view name = "transfer-encoding:";
    if (line.starts_with(name) && line.find("chunked", name.size()) != std::string::npos) return true;
    // For a last line without LF, `end` is the head's size, so `start` lands one past it and the
    // loop stops.
    start = end + 1;
  }
  return false;
}

// Head, status and body on an established stream (TCP or TLS).
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const std::string& request) {
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return os_error(wec);
  // The head is read byte by byte, so the first body byte is still in the stream when the loop
  // below starts.
  KIV_CO_TRY(std::string head, co_await read_response_head(stream));
  KIV_CO_TRY(std::uint16_t status, parse_status(head));

  std::vector<std::uint8_t> body;
  std::size_t used = 0;
  // The buffer goes from 16384 bytes to 32768 and on by doubling up to 1048576. It grows only when
  // full, so the read below never gets an empty buffer. Reaching the limit ends the loop without
  // an error.
  while (used < http_body_limit) {
    // Grow in steps; never read past the limit.
    if (body.size() == used) body.resize(std::min(http_body_limit, std::max<std::size_t>(16384, body.size() * 2)));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + used, body.size() - used),
                                                   asio::as_tuple(asio::use_awaitable));
    // Counted before `ec` is looked at, so bytes delivered together with the end of the stream are
    // kept.
    used += n;
    if (ec == asio::error::eof) break;
    // Servers often close TLS without close_notify; the body ends there too.
    if (ec == asio::ssl::error::stream_truncated) break;
    if (ec) co_return os_error(ec);
  }
  body.resize(used);

  // The decision needs the whole head, while the decoder needs the whole body, so decoding waits
  // until reading has ended.
  if (announces_chunked(head)) {
    KIV_CO_TRY(Bytes decoded, decode_chunked(body));
    co_return HttpResponse{status, std::move(decoded)};
  }
  co_return HttpResponse{status, Bytes::adopt(std::move(body))};
}

// Hexadecimal chunk size: optional '+', digits of either case, 64 bits at most.
Result<std::uint64_t> parse_chunk_size(std::string_view text) {
  // `from_chars` takes no plus sign, so one is removed here: "+1A" gives 26, while "++1" fails on
  // the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return make_error("empty chunk size");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec == std::errc::result_out_of_range) return make_error("chunk size too large");
  // `from_chars` stops quietly at the first character that is no digit, so the end must be
  // compared too: "0x10" parses as 0 up to the "x" and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-')
    return make_error("invalid digit in chunk size");
  return value;
}

}  // namespace

std::string http_post_request(const Url& target) {
  std::string host = target.host.value_or("");
  if (target.port) host += fmt::format(":{}", *target.port);
  const std::string resource = request_target(target);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
      resource, host);
}

namespace {

asio::awaitable<Result<HttpResponse>> http_post_on(asio::any_io_executor serial, Url target, std::optional<Url> proxy,
                                                   std::chrono::milliseconds limit) {
  const std::string request = http_post_request(target);
  net::SetupDeadline deadline(serial, "request to " + net::authority_text(target), limit);
  auto opened = co_await net::open_stream_on(serial, target, proxy, &deadline);
  if (!opened) co_return deadline.settle<HttpResponse>(std::move(opened).error());
  tcp::socket socket = std::move(*opened);
  if (target.scheme != "https") {
    auto step = deadline.step("HTTP exchange", net::closing(socket));
    co_return deadline.settle(co_await exchange(socket, request));
  }

  asio::ssl::stream<tcp::socket> tls(std::move(socket), tls_client_config());
  auto close_tls = net::closing(tls.lowest_layer());
  KIV_CO_CHECK(set_tls_server_name(tls.native_handle(), target.host.value_or("")));
  {
    auto step = deadline.step("TLS handshake", close_tls);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return deadline.settle<HttpResponse>(make_error(tls_error_text(ec, tls.native_handle())));
  }
  auto step = deadline.step("HTTP exchange", close_tls);
  co_return deadline.settle(co_await exchange(tls, request));
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_post(const Url& target, const std::optional<Url>& proxy,
                                                std::chrono::milliseconds limit) {
  co_return co_await net::set_up_serially<HttpResponse>(
      [&](asio::any_io_executor serial) { return http_post_on(serial, target, proxy, limit); });
}

// For "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 1, so the data starts at 3, "Wiki" is
// copied and `p` moves to 9; the size 0 found there ends the loop. A body that stops before a
// zero-size chunk is an error, not a short result.
Result<Bytes> decode_chunked(std::span<const std::uint8_t> raw) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::vector<std::uint8_t> body;
  std::size_t p = 0;
  for (;;) {
    // `p` never passes the end, thanks to the length check below, so this subtraction can't wrap.
    if (text.size() - p < 2) return make_error("bad chunked body");
    std::size_t crlf = text.find("\r\n", p);
    if (crlf == std::string_view::npos) return make_error("bad chunked body");
    std::string_view line = text.substr(p, crlf - p);
    if (!utf8::valid(line)) return make_error("chunk size line is not valid UTF-8");
    // Chunk extensions are dropped: "1a;x=y" leaves "1a". Without a semicolon `find` gives npos
    // and the whole line is kept.
    line = utf8::trim(line.substr(0, line.find(';')));
    KIV_TRY(std::uint64_t size, parse_chunk_size(line));
    if (size == 0) break;  // trailers and whatever follows are ignored
    p = crlf + 2;
    const std::size_t remaining = text.size() - p;
    // Written as a subtraction because `size` may be close to 2^64 and `size + 2` could wrap.
    // Testing `remaining < 2` first keeps the subtraction itself from wrapping.
    if (remaining < 2 || remaining - 2 < size) return make_error("truncated chunked body");
    body.insert(body.end(), raw.begin() + static_cast<std::ptrdiff_t>(p),
                raw.begin() + static_cast<std::ptrdiff_t>(p + size));
    p += static_cast<std::size_t>(size) + 2;
  }
  return Bytes::adopt(std::move(body));
}

// "HTTP/1.1 200 OK" gives 200; neither the protocol name before the code nor the phrase after it
// is examined.
Result<std::uint16_t> parse_status(std::string_view head) {
  // Second piece of the head split at runs of Unicode white space.
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < head.size())
      if (std::size_t n = space_at(head, i)) i += n;
      else break;
  };
  // Stepping by single bytes is fine in valid UTF-8: the patterns in `space_at` start with an
  // ASCII or lead byte, so none can match in the middle of a character.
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
    // Checked after each digit, so a long run of digits is refused before `value` can overflow.
    if (value > 65535) return make_error("malformed HTTP response");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace kiv
