#pragma once
// End-to-end helpers around the real kiv-relay binary:
//  - RelayProcess starts it on a free loopback port (port 0), learns the port
//    from its "listening on ADDR:PORT" line and stops it by pid;
//  - WsClient and http_request talk to it with Beast, every operation bounded
//    by a timeout so that a misbehaving relay fails a test instead of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace kiv::test {

namespace relay_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Runs one asynchronous operation on `io` to completion or until `timeout`,
// whichever comes first; on timeout `abort` is called (it closes the socket, so
// the operation ends) and asio::error::timed_out is returned.
template <class Start, class Abort>
error_code run_bounded(asio::io_context& io, std::chrono::milliseconds timeout, Abort abort, Start start) {
  std::optional<error_code> result;
  bool timed_out = false;
  asio::steady_timer timer(io);
  timer.expires_after(timeout);
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    timed_out = true;
    abort();
  });
  start([&](error_code ec, auto&&...) {
    result = ec;
    timer.cancel();
  });
  io.restart();
  io.run();
  if (timed_out) return asio::error::timed_out;
  return result.value_or(asio::error::operation_aborted);
}
// Reads `fd` until the peer ends the connection (true) or `timeout` passes
// (false); the bytes that arrive meanwhile are appended to `received`.
inline bool dropped_within(int fd, std::chrono::milliseconds timeout, std::string* received = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A timeout of zero still looks once at what has arrived.
    if (left.count() < 0 || (left.count() == 0 && timeout.count() > 0)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0 && received) received->append(bytes, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
}
}  // namespace relay_detail

// A running kiv-relay process. Move-only; stopped when destroyed.
class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  RelayProcess(RelayProcess&& o) noexcept { *this = std::move(o); }
  RelayProcess& operator=(RelayProcess&& o) noexcept {
    if (this != &o) {
      stop();
      child_ = std::move(o.child_);
      port_ = std::exchange(o.port_, 0);
      scheme_secure_ = o.scheme_secure_;
    }
    return *this;
  }
  ~RelayProcess() { stop(); }

  // Starts `binary --listen 127.0.0.1:0 extra_args...` and waits (at most
  // `timeout`) for its listening line. Standard error is the test's own.
  // Throws std::runtime_error when the relay does not come up.
  static RelayProcess start(std::vector<std::string> extra_args = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                            std::string binary = default_binary()) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto child = spawn_child(binary, {.args = args, .out = ChildStream::pipe, .err = ChildStream::inherit});
    if (!child) throw std::runtime_error("cannot start " + binary + ": " + child.error().chain());
    RelayProcess p;
    p.child_ = std::move(*child);
    p.scheme_secure_ = std::find(extra_args.begin(), extra_args.end(), "--tls-cert") != extra_args.end();

    ChildOutput output;
    auto listening = wait_for_stdout(
        p.child_, output, [](std::string_view out) { return out.find('\n') != std::string_view::npos; }, timeout);
    if (!listening) {
      if (p.child_.out >= 0) throw std::runtime_error("relay did not report its port in time");
      throw std::runtime_error("relay exited before listening (status " + std::to_string(p.stop()) + ")");
    }
    const std::string marker = "listening on ";
    std::string line = output.out.substr(0, output.out.find('\n'));
    if (line.rfind(marker, 0) != 0) throw std::runtime_error("unexpected relay output: " + line);
    p.port_ = static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
    return p;
  }

  static std::string default_binary() {
#ifdef KIV_RELAY_BIN
    return KIV_RELAY_BIN;
#else
    return "kiv-relay";
#endif
  }

  pid_t pid() const { return child_.pid; }
  std::uint16_t port() const { return port_; }
  // Base URL as a user would give it to kiv-host --relay.
  std::string base_url() const {
    return (scheme_secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  // Resident memory of the relay in KiB (VmRSS), or -1.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(child_.pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kib = -1;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 16, '\n');
    }
    return -1;
  }

  // SIGTERM, then SIGKILL if it has not exited within `grace`. Returns the
  // exit status (128 + signal when killed), or -1 when nothing was running.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (child_.pid <= 0) return -1;
    auto status = stop_child(child_, SIGTERM, grace);
    child_ = ChildProcess();  // reaps it
    if (!status) return -1;
    return status->code ? *status->code : 128 + status->signal;
  }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
  bool scheme_secure_ = false;
};

struct HttpResult {
  boost::system::error_code ec;
  unsigned status = 0;
  std::string content_type;
  std::string retry_after;
  std::string body;
  bool closed_after = false;  // the server ended the connection after the answer
};

struct RequestOptions {
  // Local address to connect from: other 127.x addresses stand in for other
  // clients. Empty: the system's choice.
  std::string source;
  // Bytes sent before the request, such as a PROXY protocol header.
  std::string prefix;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Binds `socket` to `source` (no-op when empty) before it connects.
inline boost::system::error_code bind_source(boost::asio::ip::tcp::socket& socket, const std::string& source) {
  boost::system::error_code ec;
  if (source.empty()) return ec;
  auto address = boost::asio::ip::make_address(source, ec);
  if (!ec && !socket.is_open()) socket.open(address.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), ec);
  if (!ec) socket.bind({address, 0}, ec);
  return ec;
}

// One plain HTTP request to 127.0.0.1:port with a bounded wait.
inline HttpResult http_request(std::uint16_t port, boost::beast::http::verb method, std::string target,
                               const RequestOptions& options) {
  using namespace relay_detail;
  namespace http = beast::http;
  const auto timeout = options.timeout;
  asio::io_context io;
  beast::tcp_stream stream(io);
  auto abort = [&] { stream.close(); };
  HttpResult out;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  out.ec = bind_source(stream.socket(), options.source);
  if (out.ec) return out;
  out.ec = run_bounded(io, timeout, abort, [&](auto h) { stream.async_connect(ep, h); });
  if (out.ec) return out;
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (method == http::verb::post) req.content_length(0);
  // One write, so that a server that refuses at the first bytes has read
  // them all and its answer is not lost to a reset.
  std::ostringstream text;
  text << options.prefix << req;
  const std::string bytes = text.str();
  out.ec = run_bounded(io, timeout, abort, [&](auto h) { asio::async_write(stream, asio::buffer(bytes), h); });
  if (out.ec) return out;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  out.ec = run_bounded(io, timeout, abort, [&](auto h) { http::async_read(stream, buffer, res, h); });
  if (out.ec) return out;
  out.status = res.result_int();
  out.content_type = std::string(res[http::field::content_type]);
  out.retry_after = std::string(res[http::field::retry_after]);
  out.body = res.body();
  char extra;
  auto ec = run_bounded(io, timeout, abort, [&](auto h) { stream.async_read_some(asio::buffer(&extra, 1), h); });
  out.closed_after = ec == asio::error::eof;
  return out;
}

inline HttpResult http_request(std::uint16_t port, boost::beast::http::verb method, std::string target,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return http_request(port, method, std::move(target), RequestOptions{.timeout = timeout});
}

// The nameplate from POST /v1/nameplates, or empty on any failure.
inline std::string claim_nameplate(std::uint16_t port, const std::string& source = {}) {
  auto r = http_request(port, boost::beast::http::verb::post, "/v1/nameplates", RequestOptions{.source = source});
  const std::string prefix = "{\"nameplate\":\"";
  if (r.ec || r.status != 200 || r.body.rfind(prefix, 0) != 0) return {};
  return r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
}

// The value of one sample of /metrics, named with its labels as printed
// ("kiv_relay_channels{state=\"joined\"}"), or -1. `source` as in
// RequestOptions (a relay that trusts 127.0.0.1 as its balancer is asked
// from another address).
inline long metric(std::uint16_t port, const std::string& name, const std::string& source = {}) {
  auto r = http_request(port, boost::beast::http::verb::get, "/metrics", RequestOptions{.source = source});
  auto pos = r.body.find("\n" + name + " ");
  if (r.status != 200 || pos == std::string::npos) return -1;
  return std::stol(r.body.substr(pos + name.size() + 2));
}

// Asks /metrics until the sample has the value `want` (for changes that the
// relay makes after the event a test can see), at most `timeout`.
inline bool metric_reaches(std::uint16_t port, const std::string& name, long want,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10),
                           const std::string& source = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline)
    if (metric(port, name, source) == want) return true;
  return false;
}

// A WebSocket client on its own io_context. Every call returns within its
// timeout (the socket is closed when it runs out).
class WsClient {
 public:
  // `source` and `prefix` (sent before the upgrade request, such as a PROXY
  // header) as in RequestOptions.
  explicit WsClient(std::string source = {}, std::string prefix = {})
      : source_(std::move(source)), prefix_(std::move(prefix)) {}

  struct Message {
    boost::system::error_code ec;
    bool binary = false;
    std::string data;
  };

  // Opens ws://127.0.0.1:port{target}. On success status() is 101; when the
  // relay answers the upgrade with an HTTP error, the error is returned and
  // status() holds that HTTP status.
  boost::system::error_code connect(std::uint16_t port, const std::string& target,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto ec = bind_source(beast::get_lowest_layer(ws_).socket(), source_);
    if (ec) return ec;
    ec = run_bounded(io_, timeout, abort(), [&](auto h) { beast::get_lowest_layer(ws_).async_connect(ep, h); });
    if (ec) return ec;
    if (!prefix_.empty()) {
      ec = run_bounded(io_, timeout, abort(),
                       [&](auto h) { asio::async_write(ws_.next_layer(), asio::buffer(prefix_), h); });
      if (ec) return ec;
    }
    ws_.read_message_max(1 << 20);
    ws_.auto_fragment(false);
    boost::beast::websocket::response_type res;
    ec = run_bounded(io_, timeout, abort(), [&](auto h) {
      ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, h);
    });
    status_ = res.result_int();
    retry_after_ = std::string(res[boost::beast::http::field::retry_after]);
    return ec;
  }
  unsigned status() const { return status_; }
  // Before connect(): the socket's receive buffer, and with it the window the
  // relay may fill before this side reads.
  boost::system::error_code limit_receive_buffer(int bytes) {
    auto& socket = boost::beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    if (!socket.is_open()) socket.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
    return ec;
  }
  // The Retry-After header of a refused upgrade.
  const std::string& retry_after() const { return retry_after_; }

  boost::system::error_code write(std::string_view data, bool binary = true,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    ws_.binary(binary);
    return run_bounded(io_, timeout, abort(),
                       [&](auto h) { ws_.async_write(asio::buffer(data.data(), data.size()), h); });
  }

  Message read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    Message m;
    buffer_.clear();
    m.ec = run_bounded(io_, timeout, abort(), [&](auto h) { ws_.async_read(buffer_, h); });
    if (!m.ec) {
      m.binary = ws_.got_binary();
      m.data = beast::buffers_to_string(buffer_.cdata());
    }
    return m;
  }

  // Writes `bytes` to the TCP connection as they are: frames a test builds
  // itself, whole or a piece at a time.
  boost::system::error_code send_raw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    return run_bounded(io_, timeout, abort(), [&](auto h) {
      asio::async_write(boost::beast::get_lowest_layer(ws_), asio::buffer(bytes.data(), bytes.size()), h);
    });
  }
  // The TCP connection's descriptor, for a test that reads frames itself.
  int native_handle() { return boost::beast::get_lowest_layer(ws_).socket().native_handle(); }

  boost::system::error_code ping(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    return run_bounded(io_, timeout, abort(), [&](auto h) { ws_.async_ping({}, h); });
  }

  // Waits (at most `timeout`) for the relay to drop the connection, reading
  // the raw bytes that arrive meanwhile without answering anything (a
  // WebSocket read would answer the relay's pings). True once it ended.
  bool dropped_within(std::chrono::milliseconds timeout) {
    return relay_detail::dropped_within(boost::beast::get_lowest_layer(ws_).socket().native_handle(), timeout);
  }

  // Reads until the relay closes the connection; returns the close frame's
  // code (0 if the connection ended without one, -1 on timeout). Messages on
  // the way are skipped.
  int read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      auto m = read(left);
      if (!m.ec) continue;
      if (m.ec == relay_detail::asio::error::timed_out) return -1;
      // A close frame may have arrived even when answering it failed (the
      // relay had already dropped the connection).
      return ws_.reason().code;
    }
  }

  boost::system::error_code close(boost::beast::websocket::close_reason reason = boost::beast::websocket::close_code::normal,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    return run_bounded(io_, timeout, abort(), [&](auto h) { ws_.async_close(reason, h); });
  }

  // Drops the TCP connection without a close frame.
  void drop() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  std::function<void()> abort() {
    return [this] { boost::beast::get_lowest_layer(ws_).close(); };
  }
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  boost::beast::flat_buffer buffer_;
  std::string source_;
  std::string prefix_;
  unsigned status_ = 0;
  std::string retry_after_;
};

// A TCP connection to the relay that sends whatever bytes it is given, for
// clients that misbehave below HTTP.
class RawClient {
 public:
  explicit RawClient(std::string source = {}) : source_(std::move(source)) {}

  boost::system::error_code connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto ec = bind_source(socket_, source_);
    if (ec) return ec;
    return run_bounded(io_, timeout, abort(), [&](auto h) { socket_.async_connect(ep, h); });
  }

  boost::system::error_code send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using namespace relay_detail;
    return run_bounded(io_, timeout, abort(), [&](auto h) { asio::async_write(socket_, asio::buffer(bytes), h); });
  }

  // True once the relay ended the connection within `timeout`; what it sent
  // before is in received().
  bool dropped_within(std::chrono::milliseconds timeout) {
    return relay_detail::dropped_within(socket_.native_handle(), timeout, &received_);
  }
  const std::string& received() const { return received_; }

 private:
  std::function<void()> abort() {
    return [this] {
      boost::system::error_code ignored;
      socket_.close(ignored);
    };
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string source_;
  std::string received_;
};

}  // namespace kiv::test
