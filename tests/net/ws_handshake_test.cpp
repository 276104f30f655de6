#include "net/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <sstream>
#include <string>

namespace kiv {
namespace {

namespace http = boost::beast::http;
using namespace kiv::ws_handshake;

const std::string kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Messages go through their text form and back, as they do between two
// programs: what is checked is what a peer would have received.
template <bool isRequest, class Body>
http::header<isRequest> over_the_wire(const http::message<isRequest, Body>& m) {
  std::ostringstream text;
  text << m;
  http::parser<isRequest, http::empty_body> parser;
  parser.skip(!isRequest);  // a 101 answer has no body to wait for
  boost::beast::error_code ec;
  const std::string s = text.str();
  parser.put(boost::asio::buffer(s), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << s;
  EXPECT_TRUE(parser.is_header_done()) << s;
  return parser.get().base();
}

// The published example: this key, this answer (the base64 of a SHA-1, 28
// characters). Anything else and no other implementation would accept our
// upgrades or we theirs.
TEST(WsHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(accept_key(kRfcKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A request we would send passes, also with the header spellings other
// clients use; each broken request is refused with the status the protocol
// asks for (426 for another version, so that the client can retry) and a
// reason naming what was wrong.
TEST(WsHandshake, CheckRequestRefusesEachBrokenRequest) {
  struct Case {
    const char* name;
    std::function<void(http::request_header<>&)> change;
    http::status status;  // ok: accepted
    std::string reason;
  } cases[] = {
      {"as sent", [](auto&) {}, http::status::ok, ""},
      {"header case and lists",
       [](auto& r) {
         r.set(http::field::connection, "keep-alive, Upgrade");
         r.set(http::field::upgrade, "WebSocket");
       },
       http::status::ok, ""},
      {"other headers", [](auto& r) { r.set(http::field::origin, "https://example.test"); }, http::status::ok, ""},
      {"HTTP/1.0", [](auto& r) { r.version(10); }, http::status::bad_request, "HTTP/1.1 required"},
      {"POST", [](auto& r) { r.method(http::verb::post); }, http::status::bad_request, "GET required"},
      {"no Host", [](auto& r) { r.erase(http::field::host); }, http::status::bad_request, "no Host header"},
      {"no Connection", [](auto& r) { r.erase(http::field::connection); }, http::status::bad_request,
       "Connection: upgrade required"},
      {"Connection without upgrade", [](auto& r) { r.set(http::field::connection, "keep-alive"); },
       http::status::bad_request, "Connection: upgrade required"},
      {"upgrade as part of a token", [](auto& r) { r.set(http::field::connection, "upgraded"); },
       http::status::bad_request, "Connection: upgrade required"},
      {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, http::status::bad_request,
       "Upgrade: websocket required"},
      {"another upgrade", [](auto& r) { r.set(http::field::upgrade, "h2c"); }, http::status::bad_request,
       "Upgrade: websocket required"},
      {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, http::status::bad_request,
       "bad Sec-WebSocket-Key"},
      {"key of 10 bytes", [](auto& r) { r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZQ=="); },
       http::status::bad_request, "bad Sec-WebSocket-Key"},
      {"key of 17 bytes", [](auto& r) { r.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAAA="); },
       http::status::bad_request, "bad Sec-WebSocket-Key"},
      {"key of 18 bytes", [](auto& r) { r.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAAAA"); },
       http::status::bad_request, "bad Sec-WebSocket-Key"},
      {"key not base64", [](auto& r) { r.set(http::field::sec_websocket_key, "!!!!!!!!!!!!!!!!!!!!!!=="); },
       http::status::bad_request, "bad Sec-WebSocket-Key"},
      {"no version", [](auto& r) { r.erase(http::field::sec_websocket_version); }, http::status::bad_request,
       "no Sec-WebSocket-Version"},
      {"version 12", [](auto& r) { r.set(http::field::sec_websocket_version, "12"); },
       http::status::upgrade_required, "Sec-WebSocket-Version 13 required"},
      {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); },
       http::status::upgrade_required, "Sec-WebSocket-Version 13 required"},
      // A list may come as several lines of the same header.
      {"Connection on two lines",
       [](auto& r) {
         r.set(http::field::connection, "keep-alive");
         r.insert(http::field::connection, "Upgrade");
       },
       http::status::ok, ""},
      {"Upgrade on two lines",
       [](auto& r) {
         r.set(http::field::upgrade, "h2c");
         r.insert(http::field::upgrade, "websocket");
       },
       http::status::ok, ""},
      {"two keys", [](auto& r) { r.insert(http::field::sec_websocket_key, kRfcKey); }, http::status::bad_request,
       "bad Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> req = over_the_wire(client_request("relay.test:443", "/v1/ch/x", kRfcKey));
    c.change(req);
    const auto refusal = check_request(req);
    if (c.status == http::status::ok) {
      EXPECT_FALSE(refusal) << refusal->reason;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->reason, c.reason);
  }
}

// The whole exchange as two programs see it: our request passes our own
// check, the 101 answer to it passes the client's check with the key it
// sent, and an answer meant for another key or missing a header does not.
TEST(WsHandshake, RequestAndAnswerRoundTrip) {
  const std::string key = new_client_key();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(new_client_key(), key);

  const auto req = over_the_wire(client_request("relay.test", "/v1/ch/x?role=host", key));
  EXPECT_EQ(req.target(), "/v1/ch/x?role=host");
  EXPECT_EQ(req[http::field::host], "relay.test");
  ASSERT_FALSE(check_request(req));

  const auto res = over_the_wire(accept_response(req, "kiv-relay"));
  EXPECT_EQ(res.result(), http::status::switching_protocols);
  EXPECT_EQ(res[http::field::server], "kiv-relay");
  EXPECT_EQ(res[http::field::sec_websocket_accept], accept_key(key));
  EXPECT_FALSE(check_response(res, key));
  EXPECT_EQ(accept_response(req, "").count(http::field::server), 0u);

  struct Case {
    const char* name;
    std::function<void(http::response_header<>&)> change;
    std::string key;
    std::string error;
  } cases[] = {
      {"answer to another key", [](auto&) {}, kRfcKey, "wrong Sec-WebSocket-Accept"},
      {"the key itself echoed", [&](auto& r) { r.set(http::field::sec_websocket_accept, key); }, key,
       "wrong Sec-WebSocket-Accept"},
      {"no accept", [](auto& r) { r.erase(http::field::sec_websocket_accept); }, key, "wrong Sec-WebSocket-Accept"},
      {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, key, "no Upgrade: websocket"},
      {"no Connection", [](auto& r) { r.erase(http::field::connection); }, key, "no Connection: upgrade"},
      {"HTTP/1.0", [](auto& r) { r.version(10); }, key, "not HTTP/1.1"},
      {"Connection on two lines",
       [](auto& r) {
         r.set(http::field::connection, "keep-alive");
         r.insert(http::field::connection, "Upgrade");
       },
       key, "accepted"},
      {"two accepts", [&](auto& r) { r.insert(http::field::sec_websocket_accept, accept_key(key)); }, key,
       "wrong Sec-WebSocket-Accept"},
      // We offer neither; an answer that picks one must fail the connection.
      {"an extension", [](auto& r) { r.set(http::field::sec_websocket_extensions, "permessage-deflate"); }, key,
       "an extension that was not offered"},
      {"a subprotocol", [](auto& r) { r.set(http::field::sec_websocket_protocol, "chat"); }, key,
       "a subprotocol that was not offered"},
      {"empty extension header", [](auto& r) { r.set(http::field::sec_websocket_extensions, ""); }, key, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::response_header<> changed = res;
    c.change(changed);
    EXPECT_EQ(check_response(changed, c.key).value_or("accepted"), c.error);
  }
}

// A refusal tells the client what to do: a 426 names the version we speak,
// the reason is the body, and the connection does not stay open.
// What a server treats as an upgrade request at all (and then checks) rather
// than as plain HTTP.
TEST(WsHandshake, UpgradeRequestsAreSeenOnAnyLineOfTheirHeaders) {
  struct Case {
    const char* name;
    std::function<void(http::request_header<>&)> change;
    bool upgrade;
  } cases[] = {
      {"as sent", [](auto&) {}, true},
      {"Connection on two lines",
       [](auto& r) {
         r.set(http::field::connection, "keep-alive");
         r.insert(http::field::connection, "Upgrade");
       },
       true},
      {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, false},
      {"Connection: close", [](auto& r) { r.set(http::field::connection, "close"); }, false},
      {"POST", [](auto& r) { r.method(http::verb::post); }, false},
      {"HTTP/1.0", [](auto& r) { r.version(10); }, false},
  };
  for (const auto& c : cases) {
    http::request_header<> req = over_the_wire(client_request("relay.test", "/v1/ch/x", kRfcKey));
    c.change(req);
    EXPECT_EQ(is_upgrade(req), c.upgrade) << c.name;
  }
}

TEST(WsHandshake, RefusalsCarryTheirStatusAndReason) {
  const auto wrong_version = refusal_response({http::status::upgrade_required, "version 13 required"}, 11, "kiv");
  EXPECT_EQ(wrong_version.result(), http::status::upgrade_required);
  EXPECT_EQ(wrong_version[http::field::sec_websocket_version], "13");
  EXPECT_EQ(wrong_version.body(), "version 13 required\n");
  EXPECT_FALSE(wrong_version.keep_alive());
  EXPECT_EQ(over_the_wire(wrong_version)[http::field::content_length], "20");

  const auto bad = refusal_response({http::status::bad_request, "GET required"}, 11, "");
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_EQ(bad.count(http::field::sec_websocket_version), 0u);
  EXPECT_EQ(bad.count(http::field::server), 0u);
  EXPECT_EQ(bad.body(), "GET required\n");
}

}  // namespace
}  // namespace kiv
