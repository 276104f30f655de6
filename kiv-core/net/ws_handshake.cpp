#include "net/ws_handshake.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>

#include "crypto/keycodec.hpp"
#include "crypto/secure_random.hpp"

namespace kiv::ws_handshake {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A header may come as several lines, which together are one list
// ("Connection: keep-alive" then "Connection: Upgrade").
bool has_token(const http::fields& fields, http::field name, std::string_view token) {
  auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (http::token_list(it->value()).exists(token)) return true;
  return false;
}

// The one value of a header that may appear only once; none when it is
// missing or repeated.
std::optional<std::string_view> single(const http::fields& fields, http::field name) {
  if (fields.count(name) != 1) return std::nullopt;
  return fields.find(name)->value();
}

// Whether a header is there with anything but white space in it.
bool names_something(const http::fields& fields, http::field name) {
  auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (it->value().find_first_not_of(" \t") != std::string_view::npos) return true;
  return false;
}

// A key is 16 bytes in standard base64: 24 characters.
bool valid_key(std::string_view key) {
  std::array<std::uint8_t, 17> raw{};
  std::size_t n = 0;
  if (key.size() != 24) return false;
  if (sodium_base642bin(raw.data(), raw.size(), key.data(), key.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return n == 16;
}

}  // namespace

std::string accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += kGuid;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20)
    std::abort();  // OpenSSL without SHA-1 cannot speak WebSocket at all
  return base64(std::span<const std::uint8_t>(digest.data(), len));
}

std::string new_client_key() {
  ensure_secure_random();
  std::array<std::uint8_t, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  return base64(raw);
}

bool is_upgrade(const http::request_header<>& req) {
  return req.version() >= 11 && req.method() == http::verb::get && has_token(req, http::field::connection, "upgrade") &&
         has_token(req, http::field::upgrade, "websocket");
}

std::optional<Refusal> check_request(const http::request_header<>& req) {
  auto refuse = [](std::string reason, http::status status = http::status::bad_request) {
    return Refusal{status, std::move(reason)};
  };
  if (req.version() < 11) return refuse("HTTP/1.1 required");
  if (req.method() != http::verb::get) return refuse("GET required");
  if (req.find(http::field::host) == req.end()) return refuse("no Host header");
  if (!has_token(req, http::field::connection, "upgrade")) return refuse("Connection: upgrade required");
  if (!has_token(req, http::field::upgrade, "websocket")) return refuse("Upgrade: websocket required");
  auto key = single(req, http::field::sec_websocket_key);
  if (!key || !valid_key(*key)) return refuse("bad Sec-WebSocket-Key");
  if (req.count(http::field::sec_websocket_version) == 0) return refuse("no Sec-WebSocket-Version");
  auto version = single(req, http::field::sec_websocket_version);
  if (version != "13") return refuse("Sec-WebSocket-Version 13 required", http::status::upgrade_required);
  return std::nullopt;
}

http::response<http::empty_body> accept_response(const http::request_header<>& req, std::string_view server) {
  http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
  if (!server.empty()) res.set(http::field::server, server);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "upgrade");
  res.set(http::field::sec_websocket_accept, accept_key(req[http::field::sec_websocket_key]));
  return res;
}

http::response<http::string_body> refusal_response(const Refusal& refusal, unsigned version, std::string_view server) {
  http::response<http::string_body> res{refusal.status, version};
  if (!server.empty()) res.set(http::field::server, server);
  if (refusal.status == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = refusal.reason + "\n";
  res.prepare_payload();
  return res;
}

http::request<http::empty_body> client_request(std::string_view host, std::string_view target, std::string_view key) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

std::optional<std::string> check_response(const http::response_header<>& res, std::string_view key) {
  if (res.version() < 11) return "not HTTP/1.1";
  if (!has_token(res, http::field::upgrade, "websocket")) return "no Upgrade: websocket";
  if (!has_token(res, http::field::connection, "upgrade")) return "no Connection: upgrade";
  auto accept = single(res, http::field::sec_websocket_accept);
  if (!accept || *accept != accept_key(key)) return "wrong Sec-WebSocket-Accept";
  if (names_something(res, http::field::sec_websocket_extensions)) return "an extension that was not offered";
  if (names_something(res, http::field::sec_websocket_protocol)) return "a subprotocol that was not offered";
  return std::nullopt;
}

}  // namespace kiv::ws_handshake
