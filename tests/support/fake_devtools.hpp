#pragma once
// A stand-in for a browser's DevTools HTTP endpoint on a loopback port: it
// answers every request with the same /json/version document, until closed.
// With the stand-in browser (tests/data/browser/fake-browser.sh) announcing
// its port, a launch then gets as far as a real one.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace kiv::test {

struct FakeDevTools {
  // Serves on `io`, and has every stand-in browser started meanwhile announce it.
  FakeDevTools(boost::asio::io_context& io, std::string version_document)
      : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}), document(std::move(version_document)) {
    set_env("FAKE_BROWSER_PORT", std::to_string(port()));
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
  }
  ~FakeDevTools() { unset_env("FAKE_BROWSER_PORT"); }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Stops accepting, so that an event loop with nothing else to do can end.
  void close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  boost::asio::awaitable<void> serve() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      std::string head;
      auto [rec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", tuple);
      if (rec) continue;
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document;
      (void)co_await boost::asio::async_write(socket, boost::asio::buffer(answer), tuple);
    }
  }

  boost::asio::ip::tcp::acceptor acceptor;
  std::string document;
};

inline const std::filesystem::path kFakeBrowserScript =
    std::filesystem::path(KIV_TEST_DATA) / "browser" / "fake-browser.sh";

}  // namespace kiv::test
