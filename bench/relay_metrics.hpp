#pragma once
// The relay's /metrics, as a benchmark reads them: the text from a running
// relay, and one sample's value out of it.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/relay_protocol.hpp"
#include "ws_load.hpp"

namespace kiv::bench {

// The relay's /metrics text, or empty; asked from `source` when given.
inline std::string fetch_metrics(std::uint16_t port, std::optional<asio::ip::address_v4> source = std::nullopt) {
  namespace http = beast::http;
  asio::io_context io;
  std::string text;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (source) {
      boost::system::error_code ec;
      stream.socket().open(tcp::v4(), ec);
      if (!ec) stream.socket().bind(tcp::endpoint(*source, 0), ec);
      if (ec) co_return;
    }
    stream.expires_after(std::chrono::seconds(5));
    auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tuple_awaitable);
    if (cec) co_return;
    http::request<http::empty_body> req{http::verb::get, std::string(relay_protocol::kMetricsPath), 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [wec, w] = co_await http::async_write(stream, req, tuple_awaitable);
    if (wec) co_return;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, r] = co_await http::async_read(stream, buf, res, tuple_awaitable);
    if (!rec) text = std::move(res.body());
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  return text;
}

// The value of the sample `name` (labels included, as printed) in `text`, or -1.
inline double metric(const std::string& text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ' ')
      return std::atof(std::string(line.substr(name.size() + 1)).c_str());
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return -1;
}

}  // namespace kiv::bench
