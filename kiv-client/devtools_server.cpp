// The local DevTools endpoint that stock tools talk to. Discovery routes are
// answered here; every WebSocket on /devtools/… becomes one stream of the
// session with the paired host, carrying whole messages both ways.

#include "kiv-client/devtools_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "net/coalescing_stream.hpp"
#include "net/setup_deadline.hpp"
#include "net/ws_handshake.hpp"
#include "net/ws_link.hpp"
#include "base/await.hpp"
#include "base/event_loops.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace kiv::client {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kTargetsTimeout = std::chrono::seconds(10);
constexpr std::size_t kRequestBodyLimit = 64 * 1024;
constexpr std::size_t kRequestHeaderLimit = 16 * 1024;
const log::Scope kLog("kiv_client::devtools");

// The host's messages, and the tool's, are read with the nesting limit every
// other document gets here; what cannot be read counts as not an object, and
// each caller falls back as it does for any such message.
json parse_message(std::string_view text) {
  auto parsed = strict_json::parse_document(text);
  return parsed ? std::move(*parsed) : json(json::value_t::discarded);
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response error_response(const Request& req, http::status status, std::string_view message) {
  return json_response(req, status, json{{"error", message}}.dump());
}

std::string_view path_of(std::string_view target) {
  auto end = target.find_first_of("?#");
  std::string_view path = target.substr(0, end);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Target.getTargets over a temporary stream, or nullopt on any failure.
asio::awaitable<std::optional<std::string>> fetch_targets(const RemoteLink& link) {
  auto opened = co_await link.open_stream("/devtools/browser/kiv");
  if (!opened) co_return std::nullopt;
  RemoteStream stream = std::move(*opened);
  std::optional<std::string> reply;
  if (co_await stream.send(Bytes::copy(R"({"id":1,"method":"Target.getTargets"})"))) {
    // Events may come first; the answer is the message with id 1.
    for (int k = 0; k < 1000 && !reply; ++k) {
      auto message = co_await stream.receive();
      if (!message) break;
      auto parsed = parse_message(message->view());
      if (parsed.is_object() && parsed.value("id", json()) == 1) reply = message->str();
    }
  }
  co_await stream.close();
  co_return reply;
}

asio::awaitable<Response> answer(const Request& req, LinkSlot& slot, const std::string& authority) {
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    co_return error_response(req, http::status::method_not_allowed, "only GET is supported");
  std::string_view path = path_of(req.target());
  auto link = slot.current.load();
  if (path == "/json/version") {
    if (!link) co_return error_response(req, http::status::service_unavailable, "not connected to the host");
    co_return json_response(req, http::status::ok, version_response(link->version_json, authority));
  }
  if (path == "/json/list" || path == "/json") {
    if (!link) co_return json_response(req, http::status::ok, "[]");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, kTargetsTimeout);
    auto outcome = co_await (fetch_targets(*link) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::string body = "[]";
    if (outcome.index() == 0 && std::get<0>(outcome)) body = target_list_response(*std::get<0>(outcome), authority);
    co_return json_response(req, http::status::ok, std::move(body));
  }
  co_return error_response(req, http::status::not_found, "unknown path");
}

// The host bridges every stream to the browser-wide endpoint. A page path
// is served on top of that: the stream attaches to the page as a flat
// session, the tool's messages get that sessionId added, and of the browser's
// messages only those of that session reach the tool, without it.
asio::awaitable<Result<RemoteStream>> attach_to_page(RemoteStream browser, std::string target_id) {
  json attach = {{"id", 1},
                 {"method", "Target.attachToTarget"},
                 {"params", {{"targetId", target_id}, {"flatten", true}}}};
  KIV_CO_CHECK(co_await browser.send(Bytes::adopt(attach.dump())));
  std::string session_id;
  for (;;) {
    auto message = co_await browser.receive();
    if (!message) co_return make_error("the host closed the stream");
    auto reply = parse_message(message->view());
    if (!reply.is_object() || reply.value("id", json()) != 1 || reply.contains("sessionId")) continue;
    auto id = reply.value("result", json::object()).value("sessionId", json());
    if (!id.is_string()) co_return make_error("no page with id {}", target_id);
    session_id = id.get<std::string>();
    break;
  }
  struct Page {
    RemoteStream browser;
    std::string session_id;
  };
  auto page = std::make_shared<Page>(Page{std::move(browser), std::move(session_id)});
  RemoteStream out;
  out.send = [page](Bytes message) -> asio::awaitable<Status> {
    auto parsed = parse_message(message.view());
    if (!parsed.is_object()) co_return co_await page->browser.send(std::move(message));  // the browser answers it
    parsed["sessionId"] = page->session_id;
    co_return co_await page->browser.send(Bytes::adopt(parsed.dump()));
  };
  out.receive = [page]() -> asio::awaitable<std::optional<Bytes>> {
    for (;;) {
      auto message = co_await page->browser.receive();
      if (!message) co_return std::nullopt;
      auto parsed = parse_message(message->view());
      if (!parsed.is_object()) continue;
      auto session = parsed.find("sessionId");
      if (session == parsed.end()) {
        // Browser-level traffic; only the page's detachment matters here.
        if (parsed.value("method", json()) == "Target.detachedFromTarget" &&
            parsed.value("params", json::object()).value("sessionId", json()) == page->session_id)
          co_return std::nullopt;
        continue;
      }
      if (*session != page->session_id) continue;
      parsed.erase(session);
      co_return Bytes::adopt(parsed.dump());
    }
  };
  out.close = [page]() -> asio::awaitable<void> { co_await page->browser.close(); };
  co_return out;
}

// Tool messages are taken out of the read buffer to go on: from this size
// they are read straight into buffers of their own, which saves copying them out.
constexpr std::size_t kToolDirectFrom = 16 * 1024;
// How long the tool gets to answer our close frame before the connection
// is simply dropped.
constexpr auto kCloseLimit = std::chrono::seconds(30);

// A tool that pings without reading our pongs: nothing more is read from it
// until the owed pong goes out, for at most the close limit; then it is cut
// off (false).
asio::awaitable<bool> answered_in_time(WsLink& link, const log::Scope& scope) {
  net::SetupDeadline limit(co_await asio::this_coro::executor, "answering the tool", kCloseLimit);
  {
    auto step = limit.step("waiting for it to read", [&link] { link.close_transport(); });
    co_await link.answer_when_free();
  }
  if (!limit.expired()) co_return true;
  log::warn(scope, "the local tool read nothing of what it was sent for {}s while it kept pinging; connection dropped",
            std::chrono::duration_cast<std::chrono::seconds>(kCloseLimit).count());
  co_return false;
}

// Copies whole messages between the local tool and the host's stream until
// either side ends; each side's end is passed on to the other explicitly, so
// nothing depends on cancelling a pending read.
asio::awaitable<void> bridge(WsLink& link, RemoteStream& remote, const log::Scope& scope) {
  bool local_done = false;
  asio::steady_timer closing_limit(co_await asio::this_coro::executor);
  auto local_to_remote = [&]() -> asio::awaitable<void> {
    for (bool more = true; more;) {
      WsInbound::Event e = link.next_event();
      switch (e.kind) {
        case WsInbound::Event::none: {
          if (link.answer_held() && !co_await answered_in_time(link, scope)) {
            more = false;
            continue;
          }
          auto [ec, n] = co_await link.read_some();
          if (ec) {
            log::debug(scope, "local side ended: {}", ec.message());
            more = false;
          } else {
            link.inbound().commit(n);
          }
          continue;
        }
        case WsInbound::Event::close:
        case WsInbound::Event::failed: {
          if (e.kind == WsInbound::Event::failed) log::debug(scope, "local side broke the protocol: {}", e.problem);
          // Answered (a close with its own code), then the tool ends the TCP connection.
          link.send_close({e.kind == WsInbound::Event::close ? e.peer_close.code : e.close_code, {}});
          closing_limit.cancel();  // our close, if we sent one, is answered
          {
            net::SetupDeadline limit(co_await asio::this_coro::executor, "closing handshake", kCloseLimit);
            auto step = limit.step("teardown", [&link] { link.close_transport(); });
            co_await link.teardown();
          }
          more = false;
          continue;
        }
        default:
          break;
      }
      Bytes message = link.inbound().take_message();
      if (remote.try_send && remote.try_send(message)) continue;
      if (!co_await remote.send(std::move(message))) more = false;
    }
    local_done = true;
    closing_limit.cancel();
    co_await remote.close();  // ends remote.receive below as well
  };
  auto remote_to_local = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<Bytes> message;
      if (remote.try_receive) message = remote.try_receive();
      if (!message) message = co_await remote.receive();
      if (!message) break;
      const bool binary = !utf8::valid(message->view());
      // In place when it fits, without a coroutine frame per message.
      if (link.fits_now(message->size())) {
        if (!link.send_message(message->span(), binary)) break;
        continue;
      }
      if (!co_await link.write_message(message->span(), binary)) break;
    }
    if (!local_done) {
      // Our close frame; the local reader sees the tool's answer and ends.
      link.send_close({ws_frame::kCloseNormal, {}});
      closing_limit.expires_after(kCloseLimit);
      auto [ec] = co_await closing_limit.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) link.close_transport();  // no answer in time
    }
  };
  co_await (local_to_remote() && remote_to_local());
  link.close_transport();
}

// `early`: bytes the tool sent after its request, before the answer.
asio::awaitable<void> serve_websocket(beast::tcp_stream stream, Request req, std::shared_ptr<LinkSlot> slot,
                                      std::vector<std::uint8_t> early) {
  std::string path(path_of(req.target()));
  auto refuse = [&](http::status status, std::string_view message) -> asio::awaitable<void> {
    Response res = error_response(req, status, message);
    res.keep_alive(false);
    (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  };
  // A web page may open WebSockets to loopback; tools do not send Origin.
  // Refusing it keeps pages in the local browser away from the remote one.
  if (req.count(http::field::origin) != 0) {
    co_await refuse(http::status::forbidden, "WebSocket requests with an Origin header are refused");
    co_return;
  }
  if (!path.starts_with("/devtools/")) {
    co_await refuse(http::status::not_found, "unknown path");
    co_return;
  }
  auto link = slot->current.load();
  if (!link) {
    co_await refuse(http::status::service_unavailable, "not connected to the host");
    co_return;
  }
  auto opened = co_await link->open_stream(path);
  if (!opened) {
    co_await refuse(http::status::service_unavailable, opened.error().chain());
    co_return;
  }
  RemoteStream remote = std::move(*opened);
  if (path.starts_with("/devtools/page/")) {
    RemoteStream browser = remote;
    auto page = co_await attach_to_page(std::move(browser), path.substr(std::string_view("/devtools/page/").size()));
    if (!page) {
      co_await remote.close();
      co_await refuse(http::status::not_found, page.error().chain());
      co_return;
    }
    remote = std::move(*page);
  }

  if (auto refused = ws_handshake::check_request(req)) {
    co_await remote.close();
    auto res = ws_handshake::refusal_response(*refused, req.version(), "");
    (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  stream.expires_after(std::chrono::seconds(30));
  auto upgraded = ws_handshake::accept_response(req, "");
  auto [ec, n] = co_await http::async_write(stream, upgraded, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_await remote.close();
    co_return;
  }
  stream.expires_never();
  // Each message goes out as one frame, as the browser itself sends it.
  WsLink local(WsLink::Role::server, CoalescingStream(std::move(stream)), kMaxLocalMessage,
               {.idle = WsInbound::kRoomyIdleRead, .direct_from = kToolDirectFrom});
  local.inbound().preload(early);
  auto scope = kLog.with("path", path);
  log::debug(scope, "local DevTools connection opened");
  co_await bridge(local, remote, scope);
  log::debug(scope, "local DevTools connection closed");
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<LinkSlot> slot, std::string authority) {
  // Without it a medium-sized message waits out Nagle and delayed ACKs (~40 ms).
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    parser.header_limit(kRequestHeaderLimit);
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Request req = parser.release();
    if (!acceptable_host_header(req[http::field::host])) {
      Response res = error_response(req, http::status::forbidden, "Host header is not an IP address or localhost");
      res.keep_alive(false);
      (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (ws_handshake::is_upgrade(req)) {
      const auto rest = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(rest.data());
      co_await serve_websocket(std::move(stream), std::move(req), slot, std::vector<std::uint8_t>(p, p + rest.size()));
      co_return;
    }
    Response res = co_await answer(req, *slot, authority);
    if (req.method() == http::verb::head) res.body().clear();
    stream.expires_after(kRequestTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

}  // namespace

bool acceptable_host_header(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 tools may omit it
  std::string_view name = host;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(1, close - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name == "localhost") return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  return !ec;
}

std::string version_response(const std::string& version_json, const std::string& authority) {
  auto parsed = parse_message(version_json);
  if (!parsed.is_object()) parsed = json::object();
  parsed["webSocketDebuggerUrl"] = "ws://" + authority + "/devtools/browser/kiv";
  return parsed.dump(4);
}

std::string target_list_response(std::string_view get_targets_reply, const std::string& authority) {
  auto reply = parse_message(get_targets_reply);
  if (!reply.is_object()) return "[]";
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return "[]";
  auto infos = result->find("targetInfos");
  if (infos == result->end() || !infos->is_array()) return "[]";
  json list = json::array();
  for (const auto& info : *infos) {
    if (!info.is_object() || info.value("type", json()) != "page") continue;
    auto id = info.value("targetId", json());
    if (!id.is_string()) continue;
    auto text = [&](const char* key) {
      auto v = info.value(key, json());
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    list.push_back({{"id", id},
                    {"type", "page"},
                    {"title", text("title")},
                    {"url", text("url")},
                    {"webSocketDebuggerUrl", "ws://" + authority + "/devtools/page/" + id.get<std::string>()}});
  }
  return list.dump(4);
}

asio::awaitable<void> serve_devtools(tcp::acceptor acceptor, std::shared_ptr<LinkSlot> slot, std::string authority) {
  for (;;) {
    auto serial = serial_executor(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(serial, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      log::warn(kLog, "accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(serial, serve_connection(std::move(socket), slot, authority), asio::detached);
  }
}

}  // namespace kiv::client
