#pragma once
// The WebSocket opening handshake (RFC 6455, section 4): what a client asks
// for, what a server checks and answers, and what the client then checks.
// Messages are Beast's HTTP types; reading and writing them is the caller's.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::ws_handshake {

namespace http = boost::beast::http;

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_client_key();

// Why a server turns an upgrade request down: the status to answer with
// (400, or 426 for a version other than 13) and what was wrong.
struct Refusal {
  http::status status = http::status::bad_request;
  std::string reason;
};
// Whether `req` asks for a WebSocket upgrade at all (an HTTP/1.1 GET naming
// the upgrade in Connection and websocket in Upgrade, on any of their lines):
// a server then answers it with check_request's verdict rather than as plain
// HTTP.
bool is_upgrade(const http::request_header<>& req);
// Nullopt when `req` is an upgrade a server can accept.
std::optional<Refusal> check_request(const http::request_header<>& req);
// The 101 answer to a request check_request accepted.
http::response<http::empty_body> accept_response(const http::request_header<>& req, std::string_view server);
// The answer to a refused request: its status, Sec-WebSocket-Version: 13
// with a 426, the reason as a line of text.
http::response<http::string_body> refusal_response(const Refusal& refusal, unsigned version, std::string_view server);

// The upgrade request for `target` on `host` (the Host header), with `key`.
http::request<http::empty_body> client_request(std::string_view host, std::string_view target, std::string_view key);
// Nullopt when `res` completes the upgrade asked for with `key`, else what is
// wrong with it. A status other than 101 is the caller's to report. The
// request offered no extension and no subprotocol, so an answer that picks
// one is wrong.
std::optional<std::string> check_response(const http::response_header<>& res, std::string_view key);

}  // namespace kiv::ws_handshake
