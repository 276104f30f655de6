#pragma once
// A stand-in relay for end-to-end tests of failure paths: it answers the
// nameplate request with a fixed status and body, and accepts a pairing
// WebSocket only to close it at once (or to hold it, silent). Plain HTTP on 127.0.0.1, port 0, one
// connection at a time on its own thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <string>
#include <thread>

namespace kiv::test {

class ScriptedRelay {
 public:
  struct Script {
    unsigned nameplate_status = 200;
    std::string nameplate_body = R"({"nameplate":"5"})";
    boost::beast::websocket::close_reason pairing_close{boost::beast::websocket::close_code::going_away,
                                                        "relay shutting down"};
    bool hold_pairing = false;  // keep the pairing socket open and silent instead
  };

  explicit ScriptedRelay(Script script) : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRelay() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      ++requests_;
      if (websocket::is_upgrade(req)) {
        websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(req, ec);
        if (!ec && !script_.hold_pairing) ws.close(script_.pairing_close, ec);
        // Drain until the peer's close answer or the end of the connection.
        while (!ec) ws.read(buffer, ec);
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(script_.nameplate_status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = script_.nameplate_body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace kiv::test
