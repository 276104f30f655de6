// The client's local DevTools endpoint against a stand-in session whose
// streams echo every message (and answer Target.getTargets), driven by
// plain HTTP and WebSocket clients over loopback.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/growable_bytes.hpp"
#include "kiv-client/devtools_server.hpp"
#include "net/ws_frame.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace kiv;
using namespace kiv::client;

namespace {

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Bytes>)>;

// What the tests can observe of the host's side: how many streams were opened and closed, and for
// which paths. The server's threads write it while the test thread reads it, hence the atomics and
// the mutex.
struct FakeHost {
  std::atomic<int> opened{0}, closed{0};
  std::mutex mu;
  std::condition_variable closed_changed;
  std::vector<std::string> paths;

  void count_close() {
    // closed is atomic, but the lock is still needed: without it the count could change between a
    // waiter's check and its sleep, and the notification would be missed.
    std::lock_guard lock(mu);
    ++closed;
    closed_changed.notify_all();
  }
  // Waits (bounded) until `n` streams have been closed.
  bool wait_closed(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // The predicate also covers closes counted before the wait began, and it filters spurious
    // wakeups. The result is false when the limit runs out first.
    return closed_changed.wait_for(lock, limit, [&] { return closed >= n; });
  }
};

// A stream that answers like a browser would, closely enough for the server.
RemoteStream echo_stream(asio::any_io_executor ex, std::shared_ptr<FakeHost> host) {
  // The three callbacks share the queue through the pointer, so it lives as long as any of them.
  // It holds 64 messages; a further send suspends until one is received.
  auto queue = std::make_shared<Queue>(ex, 64);
  RemoteStream s;
  s.send = [queue](Bytes m) -> asio::awaitable<Status> {
    // With exceptions turned off, bytes that are not JSON give a discarded value. That is no
    // object, so binary messages skip both special cases and are echoed unchanged.
    auto parsed = json::parse(m.view(), nullptr, false);
    if (parsed.is_object() && parsed.value("method", "") == "Target.getTargets") {
      // The reply repeats the request's id, since that is how a DevTools client matches answers to
      // requests. The single target P1 is what the listing test expects to find.
      m = Bytes::copy(json{{"id", parsed["id"]},
                           {"result", {{"targetInfos", {{{"targetId", "P1"}, {"type", "page"}, {"title", "T"}, {"url", "u"}}}}}}}
                          .dump());
    } else if (parsed.is_object() && parsed.value("method", "") == "Target.attachToTarget") {
      m = Bytes::copy(json{{"id", parsed["id"]}, {"result", {{"sessionId", "S1"}}}}.dump());
    }
    co_await queue->async_send({}, std::optional<Bytes>(std::move(m)), asio::use_awaitable);
    co_return Ok{};
  };
  s.receive = [queue]() -> asio::awaitable<std::optional<Bytes>> {
    // as_tuple turns a closed queue into an error code instead of an exception, and the stream
    // then reports its end as nullopt.
    auto [ec, m] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return m;
  };
  s.close = [queue, host]() -> asio::awaitable<void> {
    // Counted only while the queue is open, so closing a stream again does not raise the count.
    // The check has to come before the queue is closed.
    if (queue->is_open()) host->count_close();
    queue->close();
    co_return;
  };
  return s;
}

// A running endpoint on a free loopback port. io is declared first and so is destroyed last, after
// the members that may still refer to it.
struct Server {
  asio::io_context io{2};
  std::shared_ptr<LinkSlot> slot = std::make_shared<LinkSlot>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  unsigned short port = 0;
  std::vector<std::thread> threads;

  Server() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Read before the acceptor is moved away below; the authority handed to the server needs the
    // number too.
    port = acceptor.local_endpoint().port();
    // Two threads run io, so the accept loop gets a strand to keep its steps from overlapping.
    asio::co_spawn(asio::make_strand(io), serve_devtools(std::move(acceptor), slot, "127.0.0.1:" + std::to_string(port)),
                   asio::detached);
    // The link is in place before a thread runs, so the first request already finds a connected
    // host.
    connect();
    for (int k = 0; k < 2; ++k) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    // stop() makes run() return although the accept loop still has work. The joins then make sure
    // no thread touches the members while they are destroyed.
    io.stop();
    for (auto& t : threads) t.join();
  }
  void connect() {
    auto link = std::make_shared<RemoteLink>();
    link->version_json = R"({"Browser":"Fake/1.0","Protocol-Version":"1.3"})";
    // The callback keeps a plain pointer to this Server, which holds because the destructor joins
    // the threads before anything goes away.
    link->open_stream = [this](std::string path) -> asio::awaitable<Result<RemoteStream>> {
      ++host->opened;
      {
        // The lock ends with this block, before the co_await below: a coroutine may resume on
        // another thread, and a mutex must be released by the thread that took it.
        std::lock_guard lock(host->mu);
        host->paths.push_back(path);
      }
      co_return echo_stream(co_await asio::this_coro::executor, host);
    };
    // Stored only once it is complete, so server threads see either the old link or a fully filled
    // one. Tests store nullptr here to play a lost connection.
    slot->current.store(link);
  }

  // One blocking request on its own io_context and connection, independent of the server's
  // threads. Without a host_header the server's own authority is sent.
  http::response<http::string_body> get(const std::string& target, const std::string& host_header = "") {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_header.empty() ? "127.0.0.1:" + std::to_string(port) : host_header);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }
};

struct Ws {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  Ws(unsigned short port, const std::string& path, const std::string& origin = "",
     std::function<void(websocket::request_type&)> change = nullptr) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([origin, change](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (change) change(req);
    }));
    ws.read_message_max(128 * 1024 * 1024);
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  std::pair<std::string, bool> round_trip(const std::string& message, bool text) {
    ws.text(text);
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return {beast::buffers_to_string(buffer.data()), ws.got_text()};
  }
};

}  // namespace

TEST(ClientDevToolsServerTest, DiscoveryRoutes) {
  Server server;
  auto version = server.get("/json/version");
  EXPECT_EQ(version.result(), http::status::ok);
  EXPECT_EQ(version[http::field::content_type], "application/json; charset=UTF-8");
  auto v = json::parse(version.body());
  EXPECT_EQ(v["Browser"], "Fake/1.0");
  EXPECT_EQ(v["webSocketDebuggerUrl"], "ws://127.0.0.1:" + std::to_string(server.port) + "/devtools/browser/kiv");

  // The three spellings name the same list, and a query string is ignored. Page P1 can only come
  // from the stream's answer to Target.getTargets.
  for (const char* path : {"/json/list", "/json", "/json/list?x=1"}) {
    auto list = json::parse(server.get(path).body());
    ASSERT_EQ(list.size(), 1u) << path;
    EXPECT_EQ(list[0]["webSocketDebuggerUrl"], "ws://127.0.0.1:" + std::to_string(server.port) + "/devtools/page/P1");
  }
  // There is no wait here, unlike in the bridging test: the closes must be counted by the time the
  // last reply has been read.
  EXPECT_EQ(server.host->closed, server.host->opened);  // temporary streams are closed again

  EXPECT_EQ(server.get("/nope").result(), http::status::not_found);
  // The path is a valid one, so the refusal comes from the foreign Host header alone.
  EXPECT_EQ(server.get("/json/version", "attacker.example:9222").result(), http::status::forbidden);

  server.slot->current.store(nullptr);
  auto down = server.get("/json/version");
  EXPECT_EQ(down.result(), http::status::service_unavailable);
  EXPECT_EQ(json::parse(down.body())["error"], "not connected to the host");
  // Without a link the list is an empty array and not an error document, so a tool polling it
  // still gets JSON of the expected shape.
  EXPECT_EQ(server.get("/json/list").body(), "[]");
}

TEST(ClientDevToolsServerTest, WebSocketBridgesWholeMessages) {
  Server server;
  {
    Ws ws(server.port, "/devtools/browser/kiv");
    EXPECT_EQ(ws.round_trip(R"({"id":1,"method":"Browser.getVersion"})", true),
              std::make_pair(std::string(R"({"id":1,"method":"Browser.getVersion"})"), true));
    // Not UTF-8: comes back as a binary message.
    auto binary = ws.round_trip(std::string("\xff\xfe\x00", 3), false);
    EXPECT_EQ(binary.first, std::string("\xff\xfe\x00", 3));
    EXPECT_FALSE(binary.second);
    // 5 MiB has to arrive as one message; only the size is compared, which keeps a failure report
    // readable.
    std::string big(5 * 1024 * 1024, 'z');
    EXPECT_EQ(ws.round_trip(big, true).first.size(), big.size());
    EXPECT_EQ(ws.round_trip("", true).first, "");
    ws.ws.close(websocket::close_code::normal);
  }
  // The local close reaches the host as the stream's close.
  EXPECT_TRUE(server.host->wait_closed(1, std::chrono::seconds(10)));
  EXPECT_EQ(server.host->closed, 1);
  EXPECT_EQ(server.host->paths, std::vector<std::string>{"/devtools/browser/kiv"});
}

// A large message goes to the tool as one frame, as the browser would send
// it, not cut into many small ones.
TEST(ClientDevToolsServerTest, LargeMessageLeavesInOneFrame) {
  Server server;
  Ws ws(server.port, "/devtools/browser/kiv");
  // 100 KiB is 102400 bytes, above the 65535 that a 16-bit length can hold, so one whole frame
  // must use the 64-bit form.
  const std::string large(100 * 1024, 'y');
  ws.ws.text(true);
  ws.ws.write(asio::buffer(large));
  // The echo's frame header, read off the socket: FIN and text, then a
  // 64-bit length that is the whole message's.
  std::array<std::uint8_t, 10> header{};
  // Reads beneath the WebSocket layer, which leaves that layer out of step with the socket; ws
  // cannot be used for messages afterwards.
  asio::read(ws.ws.next_layer(), asio::buffer(header));
  // 0x80 is the FIN bit and 0x01 the text opcode. A fragmented message would start without FIN, as
  // 0x01.
  EXPECT_EQ(header[0], 0x81);
  // 127 announces a 64-bit length. The mask bit above it is clear, since servers send unmasked
  // frames.
  EXPECT_EQ(header[1], 127);
  std::uint64_t length = 0;
  // The length is big-endian. Its last bytes are 01 90 00, which build up as 1, then 400, then
  // 102400.
  for (std::size_t i = 2; i < header.size(); ++i) length = length << 8 | header[i];
  EXPECT_EQ(length, large.size());
}

// A tool that pings in a flood and reads nothing meanwhile gets a pong for
// the latest ping of each run only, not one per ping; the last one is
// answered, and its messages go on as before.
TEST(ClientDevToolsServerTest, PingFloodGetsAPongForItsLatestPingOnly) {
  constexpr int kPings = 100000;
  Server server;
  Ws tool(server.port, "/devtools/browser/kiv");
  int pongs = 0;
  std::string last_pong;
  tool.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    ++pongs;
    last_pong = std::string(payload);
  });
  GrowableBytes flood;
  auto add = [&flood](ws_frame::Opcode op, std::string_view payload) {
    const auto key = ws_frame::new_mask_key();
    ws_frame::append_frame(flood, op, true, as_bytes(payload), &key);
  };
  for (int i = 0; i < kPings; ++i) add(ws_frame::Opcode::ping, "");
  add(ws_frame::Opcode::ping, "last");
  add(ws_frame::Opcode::text, "after the flood");
  asio::write(tool.ws.next_layer(), asio::buffer(flood.contents().data(), flood.size()));
  beast::flat_buffer buffer;
  tool.ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "after the flood");
  // The pong for the last ping may trail the message read with it, but the
  // endpoint reads nothing more until it has gone: the next echo comes after it.
  tool.ws.write(asio::buffer(std::string_view("once more")));
  buffer.clear();
  tool.ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "once more");
  EXPECT_LT(pongs, kPings / 100);
  EXPECT_EQ(last_pong, "last");
}

TEST(ClientDevToolsServerTest, PagePathsUseAFlatSession) {
  Server server;
  Ws ws(server.port, "/devtools/page/P1");
  // The stand-in echoes: the message went out with the page's sessionId, and
  // the echo came back without it.
  auto echoed = ws.round_trip(R"({"id":3,"method":"Runtime.evaluate"})", true);
  // Compared as parsed JSON, because removing the sessionId may write the text anew. The first
  // message read is this echo, so the reply to the attach request was not passed on to the tool.
  EXPECT_EQ(json::parse(echoed.first), json::parse(R"({"id":3,"method":"Runtime.evaluate"})"));
}

TEST(ClientDevToolsServerTest, RefusedUpgrades) {
  Server server;
  // True only when the server answered and declined the upgrade. A successful handshake or another
  // error, such as a failed connect, gives false.
  auto refused = [&](const std::string& path, const std::string& origin) {
    try {
      Ws ws(server.port, path, origin);
    } catch (const boost::system::system_error& e) {
      return e.code() == websocket::error::upgrade_declined;
    }
    return false;
  };
  EXPECT_TRUE(refused("/devtools/browser/kiv", "https://evil.example"));  // a web page
  EXPECT_TRUE(refused("/other", ""));
  server.slot->current.store(nullptr);
  EXPECT_TRUE(refused("/devtools/browser/kiv", ""));
  // All three were turned away before a stream to the host was opened.
  EXPECT_EQ(server.host->opened, 0);
}

// Header lists may come as several lines; an upgrade named on the second one
// is still an upgrade.
TEST(ClientDevToolsServerTest, UpgradeNamedOnASecondConnectionLine) {
  Server server;
  Ws ws(server.port, "/devtools/browser/kiv", "", [](websocket::request_type& req) {
    req.set(http::field::connection, "keep-alive");
    req.insert(http::field::connection, "Upgrade");
  });
  EXPECT_EQ(ws.round_trip("{\"id\":1}", true), std::make_pair(std::string("{\"id\":1}"), true));
}

// What the host sends is read with the same nesting limit as everywhere else;
// a document past it gets the fallback of any unreadable one.
TEST(ClientDevToolsServerTest, HostDocumentsNestedTooDeeplyFallBack) {
  // nested(2) gives "[[]]": depth counts the arrays, and the text around them adds its own levels.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string authority = "127.0.0.1:9222";
  const std::string endpoint = "ws://127.0.0.1:9222/devtools/browser/kiv";
  auto version = [&](int depth) {
    return json::parse(version_response(R"({"Browser":"B","x":)" + nested(depth) + "}", authority));
  };
  // The object around the arrays makes 101 levels, which are still read, and the unknown field x
  // is kept.
  EXPECT_EQ(version(100), json::parse(R"({"Browser":"B","x":)" + nested(100) + R"(,"webSocketDebuggerUrl":")" +
                                      endpoint + "\"}"));
  // At 201 levels the whole document is given up, Browser included, and only the local endpoint
  // remains.
  EXPECT_EQ(version(200), json::parse(R"({"webSocketDebuggerUrl":")" + endpoint + "\"}"));

  auto targets = [&](int depth) {
    return target_list_response(R"({"id":1,"result":{"targetInfos":[{"targetId":"P1","type":"page","x":)" +
                                    nested(depth) + "}]}}",
                                authority);
  };
  // Four containers surround the arrays here, so this is 104 levels deep and readable, while the
  // next check is 204 deep and yields the empty list.
  EXPECT_EQ(json::parse(targets(100)).size(), 1u);
  EXPECT_EQ(targets(200), "[]");
}
