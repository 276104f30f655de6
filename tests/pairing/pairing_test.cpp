/*
 * Tests the pairing exchange from key derivation up to two live sides. The lower tests derive
 * direction keys from a shared key, build a JSON record, seal it with one side's send key and open
 * it with the other's receive key, partly against stored vectors. The upper ones run pair_exchange
 * for both sides on one io_context over an in-memory link, where each side sends a SPAKE2 message
 * and then its sealed record. Bad codes, roles and records must end as wrong_code, whereas a
 * closed channel must not.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/hex.hpp"
#include "crypto/keycodec.hpp"
#include "net/relay_protocol.hpp"
#include "pairing/pairing.hpp"
#include "crypto/spake2.hpp"
#include "support/memory_channel.hpp"

using namespace kiv;
using namespace kiv::pairing;
using kiv::test::from_hex;
using kiv::test::to_hex;

namespace {

// If the file cannot be opened the stream yields nothing and parse throws, so the test fails
// instead of passing with no cases.
nlohmann::json load_doc() {
  std::ifstream in(std::string(KIV_TEST_DATA) + "/pairing.json");
  return nlohmann::json::parse(in);
}

Key32 hex_key(const nlohmann::json& c, const char* name) {
  return kiv::test::from_hex_array<Key32>(c.at(name).get<std::string>());
}

// Results sit behind shared pointers so they outlive the io_context that produced them. An empty
// optional means that side never finished, so check it before reading the Result inside. The names
// host and client stand for the first and second side given to run_exchange, even when both have
// the same role.
struct ExchangeResult {
  std::shared_ptr<std::optional<Result<PairedPeer>>> host;
  std::shared_ptr<std::optional<Result<PairedPeer>>> client;
  // Messages the first side put on the link, in sending order.
  std::vector<Bytes> sent_by_first;
};

// Runs both sides of the exchange to completion over an in-memory link.
struct Side {
  std::string code;
  std::string name;
  Key32 key;
  Role role;
};
// Both coroutines must be spawned before the context runs, because each waits for the other's
// messages.
ExchangeResult run_exchange(const Side& a, const Side& b) {
  boost::asio::io_context io;
  auto link = kiv::test::memory_link(io.get_executor());
  auto ra = kiv::test::spawn_result(io, pair_exchange(link.a, a.code, a.name, a.key, a.role));
  auto rb = kiv::test::spawn_result(io, pair_exchange(link.b, b.code, b.name, b.key, b.role));
  // An upper bound only: run_for returns as soon as no work is left, and a side still waiting then
  // shows as an empty optional.
  io.run_for(std::chrono::seconds(30));
  return {ra, rb, link.a_to_b->sent};
}

}  // namespace

// Derived keys, routing id, record texts and sealed records agree with the
// vectors, and each side opens the other's record.
TEST(PairingVectors, KeysRecordsAndSealing) {
  const auto doc = load_doc();
  for (const auto& c : doc.at("cases")) {
    SCOPED_TRACE(c.at("label").get<std::string>());
    const Key32 shared = hex_key(c, "shared_key");
    const auto host_keys = derive_pairing_keys(shared, Role::host);
    const auto client_keys = derive_pairing_keys(shared, Role::client);
    EXPECT_EQ(to_hex(host_keys.send_key), c.at("host_to_client_key").get<std::string>());
    EXPECT_EQ(to_hex(host_keys.receive_key), c.at("client_to_host_key").get<std::string>());
    // The directions mirror each other: what one side sends with, the other receives with. Equal
    // keys for both directions would let a side open its own record.
    EXPECT_EQ(client_keys.send_key, host_keys.receive_key);
    EXPECT_EQ(client_keys.receive_key, host_keys.send_key);
    EXPECT_EQ(host_keys.routing_id, c.at("routing_id").get<std::string>());
    // Both sides must derive the same routing id without exchanging it.
    EXPECT_EQ(client_keys.routing_id, host_keys.routing_id);
    EXPECT_EQ(host_keys.routing_id.size(), kRoutingIdLength);

    const Key32 host_pub = hex_key(c, "host_static_pub");
    const Key32 client_pub = hex_key(c, "client_static_pub");
    const auto host_record = record_json(Role::host, c.at("host_name").get<std::string>(), host_pub);
    const auto client_record = record_json(Role::client, c.at("client_name").get<std::string>(), client_pub);
    // Compared as text, because the sealed bytes depend on field order and spacing too.
    EXPECT_EQ(host_record, c.at("host_record_json").get<std::string>());
    EXPECT_EQ(client_record, c.at("client_record_json").get<std::string>());
    // Comparing with stored bytes works only because sealing is deterministic: the same record and
    // key give the same output.
    EXPECT_EQ(to_hex(seal_record(host_record, host_keys.send_key)->span()), c.at("host_sealed_record").get<std::string>());
    EXPECT_EQ(to_hex(seal_record(client_record, client_keys.send_key)->span()),
              c.at("client_sealed_record").get<std::string>());

    // Opens the stored bytes, not the ones just sealed, so a matching mistake in seal_record and
    // open_record cannot hide. The role passed is the opener's own; the record inside must state
    // the opposite one.
    auto at_host = open_record(from_hex(c.at("client_sealed_record").get<std::string>()), host_keys.receive_key, Role::host);
    ASSERT_TRUE(at_host);
    EXPECT_EQ(at_host->name, c.at("client_name").get<std::string>());
    EXPECT_EQ(at_host->static_pub, client_pub);
    auto at_client =
        open_record(from_hex(c.at("host_sealed_record").get<std::string>()), client_keys.receive_key, Role::client);
    ASSERT_TRUE(at_client);
    EXPECT_EQ(at_client->name, c.at("host_name").get<std::string>());
    EXPECT_EQ(at_client->static_pub, host_pub);
  }

  // With one word different each side derives its own keys: the host cannot
  // open the client's record.
  const auto& w = doc.at("wrong_password");
  // The two sides hold different shared keys here, so opening fails at decryption, before any
  // field is looked at.
  const auto host_keys = derive_pairing_keys(hex_key(w, "host_shared_key"), Role::host);
  auto r = open_record(from_hex(w.at("client_sealed_record").get<std::string>()), host_keys.receive_key, Role::host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::wrong_code);
  EXPECT_EQ(r.error().chain(), "pairing failed: wrong code or tampered exchange");
}

TEST(PairingRecord, EscapesTheName) {
  const Key32 key{};
  const std::string name = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f é";
  const auto text = record_json(Role::client, name, key);
  // The literal is split so that 0x7f stands as a real byte, since a raw string would keep the
  // backslash sequence as text.
  EXPECT_EQ(text, R"({"v":1,"role":"client","name":"a\"b\\c\b\t\n\f\r\u0001\u001f)"
                  "\x7f é"
                  R"(","static_pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  const auto keys = derive_pairing_keys(Key32{1}, Role::client);
  const auto host_keys = derive_pairing_keys(Key32{1}, Role::host);
  // Opening the record must undo the escaping and return the exact name.
  auto opened = open_record(seal_record(text, keys.send_key)->span(), host_keys.receive_key, Role::host);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name, name);
}

// The host's view of client records that are correctly sealed but say
// something it must not accept, plus damaged sealed messages.
TEST(PairingRecord, PeerRecordChecks) {
  const auto client_keys = derive_pairing_keys(Key32{7}, Role::client);
  const auto host_keys = derive_pairing_keys(Key32{7}, Role::host);
  const std::string key44 = "tnQ+GBQlNizCYX2/IbByRazqIxGYuMJHW8yiZ5p16hM=";
  // Seals with the client's real send key, so decryption succeeds and a refusal comes from the
  // record's content alone.
  auto open_text = [&](const std::string& text) {
    return open_record(seal_record(text, client_keys.send_key)->span(), host_keys.receive_key, Role::host);
  };
  // Field order, white space, unknown fields and the array form are accepted, even when an unknown
  // object repeats a name. Known fields may not repeat, be missing or have another type. The
  // version must be the integer 1: 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits.
  // The role is case-sensitive and must be the peer's.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"v":1,"role":"client","name":"phone","static_pub":")" + key44 + "\"}", true},
      {R"( { "static_pub" : ")" + key44 + R"(", "name":"phone", "role":"client", "v":1 } )" "\n", true},
      {R"({"v":1,"role":"client","name":"phone","static_pub":")" + key44 + R"(","relay_url":"wss://x","o":{"a":1,"a":2}})", true},
      {R"([1,"client","phone",")" + key44 + "\"]", true},
      {R"({"v":2,"role":"client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1.0,"role":"client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":-1,"role":"client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":"1","role":"client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":4294967297,"role":"client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"host","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"Client","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"client","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"client","name":7,"static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"client","name":"phone","name":"phone","static_pub":")" + key44 + "\"}", false},
      {R"({"v":1,"role":"client","name":"phone","static_pub":")" + key44.substr(0, 43) + "\"}", false},
      {R"({"v":1,"role":"client","name":"phone","static_pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})", false},
      {R"({"v":1,"role":"client","name":"phone","static_pub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})", false},
      {R"({"v":1,"role":"client","name":"phone","static_pub":")" + key44 + "\"} x", false},
      {R"([1,"client","phone",")" + key44 + R"(",5])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = open_text(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (r) {
      EXPECT_EQ(r->name, "phone");
      EXPECT_EQ(encode_key(r->static_pub), key44);
    } else {
      // A refused record reports the same kind as a failed decryption, so callers handle one error
      // for both.
      EXPECT_EQ(r.error().kind, ErrorKind::wrong_code) << c.text;
    }
  }

  auto sealed = seal_record(cases[0].text, client_keys.send_key)->to_vector();
  // Flipping one bit at either end must be noticed; each pass damages a fresh copy, so the two
  // changes never combine.
  for (std::size_t pos : {std::size_t{0}, sealed.size() - 1}) {
    auto damaged = sealed;
    damaged[pos] ^= 1;
    EXPECT_FALSE(open_record(damaged, host_keys.receive_key, Role::host));
  }
  // A message cut short must give an error and not be read past its end.
  EXPECT_FALSE(open_record(std::span(sealed).first(15), host_keys.receive_key, Role::host));
  // A record sealed by the host itself is not the client's.
  EXPECT_FALSE(open_record(sealed, client_keys.receive_key, Role::client));
}

TEST(PairingExchange, PairsOverAChannel) {
  const auto host_pub = generate_keypair()->public_key;
  const auto client_pub = generate_keypair()->public_key;
  // Quotes and a line break in the name check that escaping survives the whole exchange, not just
  // record_json.
  auto r = run_exchange({"7-yo-yo-acid-zoom", "desk \"main\"\n", host_pub, Role::host},
                        {"7-yo-yo-acid-zoom", "phone", client_pub, Role::client});
  // The first dereference asks whether the side finished, the second whether it succeeded; the
  // message needs the same order, as there is no error to read from an unfinished side.
  ASSERT_TRUE(*r.host && **r.host) << (*r.host ? (**r.host).error().chain() : "unfinished");
  ASSERT_TRUE(*r.client && **r.client) << (*r.client ? (**r.client).error().chain() : "unfinished");
  const auto& host = ***r.host;
  const auto& client = ***r.client;
  EXPECT_EQ(host.name, "phone");
  EXPECT_EQ(host.static_pub, client_pub);
  EXPECT_EQ(client.name, "desk \"main\"\n");
  EXPECT_EQ(client.static_pub, host_pub);
  // Both sides must end up with one routing id, or they could not meet on the same channel later.
  EXPECT_EQ(host.routing_id, client.routing_id);
  EXPECT_EQ(host.routing_id.size(), kRoutingIdLength);
  // Two messages each way: the SPAKE2 message and the sealed record.
  ASSERT_EQ(r.sent_by_first.size(), 2u);
  EXPECT_EQ(r.sent_by_first[0].size(), spake2::kMessageSize);
}

// A mistyped word or a second host: both sides fail with WrongCode.
TEST(PairingExchange, MismatchesAreWrongCode) {
  const auto pub = generate_keypair()->public_key;
  // Equal codes are not enough: two sides with the same role must fail as well, and with the same
  // error as a mistyped word.
  struct Case {
    const char* name;
    Side a, b;
  } cases[] = {
      {"one word different", {"12-acid-acorn-acre", "h", pub, Role::host}, {"12-acid-acorn-acts", "c", pub, Role::client}},
      {"two hosts", {"12-acid-acorn-acre", "h", pub, Role::host}, {"12-acid-acorn-acre", "c", pub, Role::host}},
      {"two clients", {"12-acid-acorn-acre", "h", pub, Role::client}, {"12-acid-acorn-acre", "c", pub, Role::client}},
  };
  for (const auto& c : cases) {
    auto r = run_exchange(c.a, c.b);
    for (const auto& side : {r.host, r.client}) {
      // Each side has to finish by itself; a failure on one must not leave the other waiting for a
      // message.
      ASSERT_TRUE(*side) << c.name;
      ASSERT_FALSE(**side) << c.name;
      EXPECT_EQ((**side).error().kind, ErrorKind::wrong_code) << c.name;
      EXPECT_EQ((**side).error().chain(), "pairing failed: wrong code or tampered exchange");
    }
  }
}

TEST(PairingExchange, ChannelFailuresAreWrapped) {
  boost::asio::io_context io;
  auto link = kiv::test::memory_link(io.get_executor());
  const Key32 pub{};
  // The peer sends a bad SPAKE2 message, then hangs up.
  auto host = kiv::test::spawn_result(io, pair_exchange(link.b, "1-a-b-c", "h", pub, Role::host));
  // Five bytes are no SPAKE2 message, and the host counts that as a wrong code, not as a channel
  // failure.
  auto peer = kiv::test::spawn_result(io, link.a.send_message(Bytes::copy(std::string_view("short"))));
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(*host);
  EXPECT_EQ((**host).error().kind, ErrorKind::wrong_code);

  // A context that has run out of work is stopped and would return from run_for at once, so the
  // second half uses a new one.
  boost::asio::io_context io2;
  auto link2 = kiv::test::memory_link(io2.get_executor());
  // Closed before the host starts, so the failure shows up when it waits for the peer's message
  // and is wrapped as "pairing receive".
  link2.close_a();
  auto host2 = kiv::test::spawn_result(io2, pair_exchange(link2.b, "1-a-b-c", "h", pub, Role::host));
  io2.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(*host2);
  EXPECT_EQ((**host2).error().chain(), "pairing receive: connection closed");
  // A lost connection says nothing about the code, so the person must not be told that it was
  // wrong.
  EXPECT_FALSE((**host2).error().has(ErrorKind::wrong_code));
}

// Whatever the shared key, the routing id both sides derive names a channel
// the relay accepts.
TEST(PairingKeys, RoutingIdIsAValidChannelName) {
  for (int i = 0; i < 64; ++i) {
    // A generated public key serves merely as 32 varying bytes; no exchange takes place. Checking
    // the host's id is enough, since the vectors test shows that the client's is equal.
    const Key32 shared = generate_keypair()->public_key;
    const auto keys = derive_pairing_keys(shared, Role::host);
    EXPECT_TRUE(relay_protocol::valid_routing_id(keys.routing_id)) << keys.routing_id;
  }
}
