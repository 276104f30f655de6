/*
 * Checks the Noise handshake and the transport encryption that follows it, against fixed vectors,
 * over an in-memory channel and with damaged input. Each side creates a HandshakeState from its
 * own private key and the other's public key; the initiator writes message 1, the responder reads
 * it and answers with message 2, and into_session then turns each state into a sender and a
 * receiver. One side's sender pairs with the other side's receiver, and both keep a counter that
 * must advance in step. Some tests drive the states by hand, others run the handshake coroutine on
 * an io_context and look at what the link recorded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/hex.hpp"
#include "crypto/noise.hpp"
#include "crypto/noise_protocol.hpp"
#include "support/memory_channel.hpp"

using namespace kiv;
using namespace kiv::noise;
using kiv::test::from_hex;
using kiv::test::to_hex;

namespace {

// A missing or broken file makes parse throw, so the test fails instead of passing with no
// vectors.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(KIV_TEST_DATA) + "/noise_kk.json");
  return nlohmann::json::parse(in);
}

// Reads a hex field of a vector as a 32-byte key; at() throws if the field is absent.
Key32 key(const nlohmann::json& v, const char* name) {
  return kiv::test::from_hex_array<Key32>(v.at(name).get<std::string>());
}

// Fresh random key pairs for both roles. Each side later gets its own private key and only the
// public key of the other.
struct Peers {
  KeyPair client = *generate_keypair();
  KeyPair host = *generate_keypair();
};

// A finished session between two parties, without any channel.
std::pair<NoiseSession, NoiseSession> session_pair() {
  Peers p;
  auto init = *HandshakeState::create(true, as_bytes(kPrologue), p.client.private_key, p.host.public_key);
  auto resp = *HandshakeState::create(false, as_bytes(kPrologue), p.host.private_key, p.client.public_key);
  // The order is fixed: the responder must read message 1 before it can write message 2, and the
  // initiator must read that one before either state can become a session.
  auto m1 = *init.write_message({});
  EXPECT_TRUE(resp.read_message(m1));
  auto m2 = *resp.write_message({});
  EXPECT_TRUE(init.read_message(m2));
  // into_session consumes the state, hence the moves. The first session of the pair is the
  // initiator's.
  return {*std::move(init).into_session(), *std::move(resp).into_session()};
}

}  // namespace

// Every published vector: handshake messages, handshake hash and transport
// messages in both directions, with the fixed ephemeral keys injected.
TEST(NoiseVectors, ReproduceEveryMessage) {
  const auto doc = load_vectors();
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(doc.at("vectors").empty());
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("init_prologue").get<std::string>());
    ASSERT_EQ(v.at("protocol_name"), kProtocolName);
    const auto prologue = from_hex(v.at("init_prologue").get<std::string>());
    ASSERT_EQ(prologue, from_hex(v.at("resp_prologue").get<std::string>()));
    // The last argument fixes the ephemeral key, which is otherwise left to the handshake. Only
    // with it fixed can the output equal a published ciphertext.
    auto init = HandshakeState::create(true, prologue, key(v, "init_static"), key(v, "init_remote_static"),
                                       key(v, "init_ephemeral"));
    auto resp = HandshakeState::create(false, prologue, key(v, "resp_static"), key(v, "resp_remote_static"),
                                       key(v, "resp_ephemeral"));
    ASSERT_TRUE(init && resp);
    const auto& messages = v.at("messages");
    ASSERT_GE(messages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Message 0 goes from the initiator to the responder and message 1 back; two messages
      // complete this handshake.
      auto& writer = i == 0 ? *init : *resp;
      auto& reader = i == 0 ? *resp : *init;
      const auto payload = from_hex(messages[i].at("payload").get<std::string>());
      auto written = writer.write_message(payload);
      ASSERT_TRUE(written);
      // Comparing the bytes matters beyond the round trip: two sides sharing the same mistake
      // would still understand each other.
      EXPECT_EQ(to_hex(*written), messages[i].at("ciphertext").get<std::string>()) << "message " << i;
      auto read = reader.read_message(*written);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, payload);
    }
    // The hash is read before the states are moved into sessions below. Both sides must have
    // arrived at the same value.
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(to_hex(init->handshake_hash()), v.at("handshake_hash").get<std::string>());
      EXPECT_EQ(to_hex(resp->handshake_hash()), v.at("handshake_hash").get<std::string>());
    }
    auto init_session = std::move(*init).into_session();
    auto resp_session = std::move(*resp).into_session();
    ASSERT_TRUE(init_session && resp_session);
    for (std::size_t i = 2; i < messages.size(); ++i) {
      // Numbering goes on after the two handshake messages, so 2, 4 and so on come from the
      // initiator and 3, 5 and so on from the responder.
      const bool from_initiator = i % 2 == 0;
      auto& sender = from_initiator ? init_session->sender : resp_session->sender;
      auto& receiver = from_initiator ? resp_session->receiver : init_session->receiver;
      const auto payload = from_hex(messages[i].at("payload").get<std::string>());
      auto ciphertext = sender.encrypt(payload);
      ASSERT_TRUE(ciphertext);
      // Each message depends on its sender's counter, so the vectors match only when they are
      // encrypted in order and none is skipped.
      EXPECT_EQ(to_hex(ciphertext->span()), messages[i].at("ciphertext").get<std::string>()) << "message " << i;
      auto plaintext = receiver.decrypt(ciphertext->span());
      ASSERT_TRUE(plaintext);
      EXPECT_EQ(plaintext->to_vector(), payload);
    }
  }
}

// The handshake over a channel: both roles agree, both messages are 48 bytes,
// and traffic then flows both ways.
TEST(NoiseHandshake, BothRolesOverChannel) {
  // Both roles run as coroutines on this one thread and take turns whenever one waits for the
  // other's message.
  boost::asio::io_context io;
  auto link = kiv::test::memory_link(io.get_executor());
  Peers p;
  auto client = kiv::test::spawn_result(io, handshake(link.a, p.client.private_key, p.host.public_key, true));
  auto host = kiv::test::spawn_result(io, handshake(link.b, p.host.private_key, p.client.public_key, false));
  // Returns as soon as no work is left; the 30 seconds only bound a handshake that hangs.
  io.run_for(std::chrono::seconds(30));
  // There are layers to unwrap: *client is empty until the coroutine has finished, **client is its
  // Result, and ***client is the session.
  ASSERT_TRUE(*client && **client) << (*client ? (**client).error().chain() : "not finished");
  ASSERT_TRUE(*host && **host) << (*host ? (**host).error().chain() : "not finished");
  ASSERT_EQ(link.a_to_b->sent.size(), 1u);
  ASSERT_EQ(link.b_to_a->sent.size(), 1u);
  // With an empty payload a message is the 32-byte ephemeral public key followed by a 16-byte tag,
  // 48 bytes in all.
  EXPECT_EQ(link.a_to_b->sent[0].size(), kHandshakeMessageSize);
  EXPECT_EQ(link.b_to_a->sent[0].size(), kHandshakeMessageSize);

  auto& c = ***client;
  auto& h = ***host;
  // The empty text in the middle is a message like the others and uses up a counter value, so
  // "again" opens only if both ends counted it.
  for (std::string_view text : {"hello", "", "again"}) {
    auto up = c.sender.encrypt(as_bytes(text));
    ASSERT_TRUE(up);
    EXPECT_EQ(h.receiver.decrypt(up->span())->view(), text);
    auto down = h.sender.encrypt(as_bytes(text));
    ASSERT_TRUE(down);
    EXPECT_EQ(c.receiver.decrypt(down->span())->view(), text);
  }
}

// Whatever is wrong with the client's message 1, the host answers
// SessionRejected and sends nothing.
TEST(NoiseHandshake, ResponderRejectsBadFirstMessage) {
  Peers p;
  // A valid key pair that neither side expects, so a failure comes from the identity and not from
  // a malformed key.
  const KeyPair stranger = *generate_keypair();
  // Builds a first message from a new state each time, so cases do not influence each other. The
  // host's public key is always right; prologue, client key and payload vary.
  auto message1 = [&](std::string_view prologue, const Key32& client_private, std::span<const std::uint8_t> payload) {
    auto hs = *HandshakeState::create(true, as_bytes(prologue), client_private, p.host.public_key);
    return *hs.write_message(payload);
  };
  const std::vector<std::uint8_t> greeting = {1, 2, 3};
  auto good = message1(kPrologue, p.client.private_key, {});
  auto tampered = good;
  // The last byte belongs to the authentication tag, so flipping one bit there is enough to make
  // the check fail.
  tampered.back() ^= 1;
  auto truncated = good;
  truncated.pop_back();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    bool accepted;
  } cases[] = {
      {"genuine", good, true},
      {"payload is ignored", message1(kPrologue, p.client.private_key, greeting), true},
      {"other client key", message1(kPrologue, stranger.private_key, {}), false},
      {"other prologue", message1("kiv/2/session", p.client.private_key, {}), false},
      {"tampered tag", tampered, false},
      {"truncated", truncated, false},
      {"empty", {}, false},
      {"oversized", std::vector<std::uint8_t>(kMaxMessage + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context and link for each case, so the record of sent messages starts empty.
    boost::asio::io_context io;
    auto link = kiv::test::memory_link(io.get_executor());
    auto host = kiv::test::spawn_result(io, handshake(link.b, p.host.private_key, p.client.public_key, false));
    // The bytes go onto the link directly, without a client handshake, which is what allows
    // malformed messages to be sent.
    auto sent = kiv::test::spawn_result(io, link.a.send_message(Bytes::copy(c.message)));
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(*host);
    if (c.accepted) {
      EXPECT_TRUE(**host);
      // The one message recorded is the host's answer, sent only after message 1 was accepted.
      EXPECT_EQ(link.b_to_a->sent.size(), 1u);
    } else {
      ASSERT_FALSE(**host);
      // Wrong key, wrong prologue, damage and bad length all give the same kind and text, so a
      // caller cannot tell them apart.
      EXPECT_EQ((**host).error().kind, ErrorKind::session_rejected);
      EXPECT_EQ((**host).error().chain(), "session rejected: peer key mismatch");
      EXPECT_TRUE(link.b_to_a->sent.empty());
    }
  }
}

// The initiator rejects a message 2 from a responder with another key, and a
// channel failure comes back unchanged.
TEST(NoiseHandshake, InitiatorFailures) {
  Peers p;
  const KeyPair stranger = *generate_keypair();
  {
    boost::asio::io_context io;
    auto link = kiv::test::memory_link(io.get_executor());
    auto client = kiv::test::spawn_result(io, handshake(link.a, p.client.private_key, p.host.public_key, true));
    // The impostor knows the client's public key but not the host's private key.
    auto impostor = kiv::test::spawn_result(io, [](kiv::test::MemoryLink& link, const Key32& own, const Key32& peer)
                                                -> boost::asio::awaitable<Result<NoiseSession>> {
      // The link and keys come in as parameters and not as captures: the lambda object is gone
      // before the coroutine runs, and captures would go with it.
      auto r = co_await handshake(link.b, own, peer, false);
      // The impostor sends no answer, so closing its end is what wakes the client. Otherwise the
      // client would wait out the 30 seconds and have no result.
      link.close_b();
      co_return r;
    }(link, stranger.private_key, p.client.public_key));
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(*client && *impostor);
    // The client made message 1 for the real host's key, so the impostor cannot open it and fails
    // before writing message 2.
    EXPECT_EQ((**impostor).error().kind, ErrorKind::session_rejected);
    EXPECT_TRUE(link.b_to_a->sent.empty());
    // The client saw no bad message, only the end of the channel, so it reports that and not a
    // rejected session.
    EXPECT_EQ((**client).error().chain(), "connection closed");
  }
  {
    boost::asio::io_context io;
    auto link = kiv::test::memory_link(io.get_executor());
    auto client = kiv::test::spawn_result(io, handshake(link.a, p.client.private_key, p.host.public_key, true));
    // A genuine responder whose message 2 is damaged on the way.
    auto host = *HandshakeState::create(false, as_bytes(kPrologue), p.host.private_key, p.client.public_key);
    auto answer = kiv::test::spawn_result(io, [](kiv::test::MemoryLink& link, HandshakeState& host) -> boost::asio::awaitable<Status> {
      // This side steps through the state by hand instead of calling handshake(), so that it can
      // alter message 2 before sending it.
      auto m1 = co_await link.b.recv_message();
      EXPECT_TRUE(host.read_message(m1->span()));
      auto m2 = *host.write_message({});
      // Bytes 0 to 31 are the ephemeral key and 32 to 47 the tag, so byte 40 damages the tag.
      m2[40] ^= 1;
      co_return co_await link.b.send_message(Bytes::adopt(std::move(m2)));
    }(link, host));
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(*client);
    EXPECT_EQ((**client).error().kind, ErrorKind::session_rejected);
  }
  {
    boost::asio::io_context io;
    auto link = kiv::test::memory_link(io.get_executor());
    // Closed before the host starts, so it fails while waiting for message 1. The error must stay
    // the channel's own and not become a rejected session.
    link.close_a();
    auto host = kiv::test::spawn_result(io, handshake(link.b, p.host.private_key, p.client.public_key, false));
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(*host);
    EXPECT_EQ((**host).error().chain(), "connection closed");
  }
}

TEST(NoiseTransport, SizeLimits) {
  auto [client, host] = session_pair();
  auto& sender = client.sender;
  auto& receiver = host.receiver;

  auto largest = sender.encrypt(std::vector<std::uint8_t>(kMaxPlaintext, 7));
  ASSERT_TRUE(largest);
  // Encryption adds one tag, so the largest plaintext fills a message exactly to the limit.
  EXPECT_EQ(largest->size(), kMaxMessage);
  auto too_large = sender.encrypt(std::vector<std::uint8_t>(kMaxPlaintext + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain(), "plaintext too large");
  // Only the first message took a counter value. Had the refused one used one up, the next message
  // would not match the receiver's count.
  EXPECT_EQ(sender.counter, 1u);

  // 0 and 15 bytes are too short to hold a 16-byte tag, and the last size is one past the limit.
  // These are refused by length alone, with an error of their own.
  for (std::size_t size : {std::size_t{0}, std::size_t{15}, kMaxMessage + 1}) {
    auto r = receiver.decrypt(std::vector<std::uint8_t>(size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "bad transport message length");
  }
  // The refused inputs did not move the counter, so the message encrypted first, with counter 0,
  // still opens next.
  EXPECT_EQ(receiver.counter, 0u);
  auto plain = receiver.decrypt(largest->span());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to_vector(), std::vector<std::uint8_t>(kMaxPlaintext, 7));

  auto empty = sender.encrypt({});
  ASSERT_TRUE(empty);
  // An empty plaintext is allowed and leaves just the tag on the wire.
  EXPECT_EQ(empty->size(), kTagSize);
  auto empty_plain = receiver.decrypt(empty->span());
  ASSERT_TRUE(empty_plain);
  EXPECT_TRUE(empty_plain->empty());
}

// A forged or damaged message leaves the counter alone, so the next genuine
// message still opens; equal plaintexts never give equal ciphertexts.
TEST(NoiseTransport, TamperingAndCounters) {
  auto [client, host] = session_pair();
  // The texts are the same but the counters are 0 and 1, which is what makes the ciphertexts
  // differ.
  auto first = *client.sender.encrypt(as_bytes("same"));
  auto second = *client.sender.encrypt(as_bytes("same"));
  EXPECT_NE(first, second);

  // The first position lies in the encrypted text and the last in the tag; a change in either must
  // be noticed.
  for (std::size_t pos : {std::size_t{0}, first.size() - 1}) {
    auto forged = first.to_vector();
    forged[pos] ^= 0x80;
    auto r = host.receiver.decrypt(forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "transport decrypt failed");
    EXPECT_EQ(host.receiver.counter, 0u);
  }
  // Out of order: the second message carries nonce 1, not the expected 0.
  EXPECT_FALSE(host.receiver.decrypt(second.span()));
  // After three failed attempts the receiver still expects counter 0, so the first message opens,
  // and then the second at counter 1.
  EXPECT_EQ(host.receiver.decrypt(first.span())->view(), "same");
  EXPECT_EQ(host.receiver.decrypt(second.span())->view(), "same");
  // Only the two opened messages are counted, not the failures.
  EXPECT_EQ(host.receiver.counter, 2u);
  // Replay of an old message fails.
  EXPECT_FALSE(host.receiver.decrypt(first.span()));

  // The direction matters: the host's own messages do not open as client traffic.
  auto down = *host.sender.encrypt(as_bytes("x"));
  EXPECT_FALSE(host.receiver.decrypt(down.span()));
  EXPECT_TRUE(client.receiver.decrypt(down.span()));
}

// Noise reserves the nonce 2^64-1, so a cipher that has reached it must refuse to go on. The tests
// set the counter directly, as it could not be reached by sending.
TEST(NoiseTransport, ExhaustedCounters) {
  auto [client, host] = session_pair();
  client.sender.counter = UINT64_MAX;
  auto r = client.sender.encrypt(as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("noise: ")) << r.error().chain();
  // The counter stays put. Wrapping to 0 would use old nonces again under the same key.
  EXPECT_EQ(client.sender.counter, UINT64_MAX);

  host.receiver.counter = UINT64_MAX;
  // 32 bytes are enough to pass the length check, so the refusal has to come from the decryption
  // step, as its error text shows.
  auto d = host.receiver.decrypt(std::vector<std::uint8_t>(32));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().chain(), "transport decrypt failed");
  // The receiver does not wrap either, so messages from the start of the session cannot match its
  // counter again.
  EXPECT_EQ(host.receiver.counter, UINT64_MAX);
}
