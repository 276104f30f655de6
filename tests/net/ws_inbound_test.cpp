#include "net/ws_inbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "support/pattern.hpp"

namespace kiv {
namespace {

using test::pattern;
using ws_frame::Opcode;
using Kind = WsInbound::Event::Kind;

// About `n` bytes of UTF-8 text with characters of every length, whole.
std::string text_of_size(std::size_t n) {
  static const std::string chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82", "z"};
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += chars[i % 5];
  return s;
}

// The peer's side: frames as it sends them, masked when it is a client (each
// frame with a key of its own, so that using the wrong frame's key shows).
struct Wire {
  bool masked;
  std::vector<std::uint8_t> bytes;
  std::uint8_t frames = 0;

  Wire& frame(Opcode op, bool fin, std::string_view payload) {
    ++frames;
    const ws_frame::MaskKey key = {frames, static_cast<std::uint8_t>(frames * 7 + 1), 0x5a,
                                   static_cast<std::uint8_t>(0xff - frames)};
    GrowableBytes out;
    ws_frame::append_frame(out, op, fin, as_bytes(payload), masked ? &key : nullptr);
    bytes.insert(bytes.end(), out.contents().begin(), out.contents().end());
    return *this;
  }
  Wire& text(std::string_view p, bool fin = true) { return frame(Opcode::text, fin, p); }
  Wire& binary(std::string_view p, bool fin = true) { return frame(Opcode::binary, fin, p); }
  Wire& more(std::string_view p, bool fin = true) { return frame(Opcode::continuation, fin, p); }
  Wire& ping(std::string_view p) { return frame(Opcode::ping, true, p); }
  Wire& pong(std::string_view p) { return frame(Opcode::pong, true, p); }
  // A close frame with this payload as it is, valid or not.
  Wire& close(std::string_view payload) { return frame(Opcode::close, true, payload); }
};

// What came out, copied at once (payloads live only until the next read).
struct Got {
  Kind kind = Kind::none;
  bool binary = false;
  std::string payload;     // message, ping, pong; close: the peer's reason
  std::uint16_t code = 0;  // close: the peer's code; failed: the code to close with
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  static const char* names[] = {"none", "message", "piece", "ping", "pong", "close", "failed"};
  *os << names[g.kind];
  if (g.kind == Kind::message) *os << (g.binary ? " binary" : " text");
  if (g.code) *os << " " << g.code;
  *os << " (" << g.payload.size() << " bytes";
  if (g.payload.size() <= 40) *os << ": " << ::testing::PrintToString(g.payload);
  *os << ")";
}

Got text(std::string p) { return {Kind::message, false, std::move(p)}; }
Got binary(std::string p) { return {Kind::message, true, std::move(p)}; }
Got ping(std::string p) { return {Kind::ping, false, std::move(p)}; }
Got pong(std::string p) { return {Kind::pong, false, std::move(p)}; }
Got closed(std::uint16_t code, std::string reason = "") { return {Kind::close, false, std::move(reason), code}; }
Got failed(std::uint16_t code) { return {Kind::failed, false, "", code}; }

// How much each read gets: as much as fits, one byte, or sizes drawn with a
// fixed seed (mostly small, sometimes large, so frames end up cut anywhere).
struct Split {
  const char* name;
  unsigned seed;  // 0: every read takes what fits; 1: one byte at a time
};
const Split kSplits[] = {{"whole", 0}, {"bytes", 1}, {"random 7", 7}, {"random 42", 42}, {"random 1234", 1234}};

class Reads {
 public:
  explicit Reads(unsigned seed) : seed_(seed), rng_(seed) {}
  std::size_t next() {
    if (seed_ == 0) return std::numeric_limits<std::size_t>::max();
    if (seed_ == 1) return 1;
    const unsigned r = rng_() % 10;
    if (r < 5) return 1 + rng_() % 20;
    if (r < 9) return 1 + rng_() % 5000;
    return 1 + rng_() % 300000;
  }

 private:
  unsigned seed_;
  std::mt19937 rng_;
};

// A connection's reading side around a WsInbound: reads what the peer sent
// into read_space(), commits it, and takes out everything it completes,
// with next() or, given a piece buffer, with next_piece().
struct Reader {
  WsInbound in;
  std::vector<std::uint8_t> into;  // empty: whole messages with next()
  bool take = false;               // keep each message by take_message()

  std::vector<Got> got;
  std::vector<Bytes> taken;
  std::size_t direct_reads = 0;  // reads that went straight into `into`
  std::size_t largest_space = 0;
  std::size_t largest_buffer = 0;

  Reader(bool from_client, std::size_t max_message, std::size_t piece_buffer = 0)
      : in(from_client, max_message), into(piece_buffer) {}

  void feed(std::span<const std::uint8_t> wire, Reads& reads) {
    std::size_t at = 0;
    while (at < wire.size()) {
      const auto space = in.read_space();
      ASSERT_FALSE(space.empty()) << "a read with no room would never complete";
      largest_space = std::max(largest_space, space.size());
      if (!into.empty() && space.data() >= into.data() && space.data() < into.data() + into.size()) {
        ++direct_reads;
        ASSERT_LE(space.data() + space.size(), into.data() + into.size());
      }
      const std::size_t n = std::min({space.size(), wire.size() - at, reads.next()});
      std::memcpy(space.data(), wire.data() + at, n);
      in.commit(n);
      at += n;
      largest_buffer = std::max(largest_buffer, in.buffer_capacity());
      drain();
    }
  }
  void feed(std::span<const std::uint8_t> wire) {
    Reads whole(0);
    feed(wire, whole);
  }

  void drain() {
    for (;;) {
      const WsInbound::Event e = into.empty() ? in.next() : in.next_piece(into);
      if (e.kind == Kind::none) return;
      if (ended()) {
        // Anything at all after a close or a failure is wrong; record it so it shows.
        got.push_back({e.kind, e.binary, "after the end"});
        continue;
      }
      record(e);
    }
  }

  bool ended() const {
    return !got.empty() && (got.back().kind == Kind::close || got.back().kind == Kind::failed);
  }

 private:
  std::string partial_;

  void record(const WsInbound::Event& e) {
    auto str = [](std::span<const std::uint8_t> p) { return std::string(p.begin(), p.end()); };
    switch (e.kind) {
      case Kind::piece:
        EXPECT_LE(e.size, into.size());
        partial_.append(reinterpret_cast<const char*>(into.data()), e.size);
        if (e.last) got.push_back({Kind::message, e.binary, std::exchange(partial_, {})});
        return;
      case Kind::message:
        got.push_back({Kind::message, e.binary, str(e.payload)});
        if (take) {
          taken.push_back(in.take_message());
          EXPECT_EQ(taken.back().view(), got.back().payload);
        }
        return;
      case Kind::close:
        got.push_back({Kind::close, false, e.peer_close.reason, e.peer_close.code});
        return;
      case Kind::failed:
        EXPECT_STRNE(e.problem, "");
        got.push_back(failed(e.close_code));
        return;
      default:
        got.push_back({e.kind, false, str(e.payload)});
    }
  }
};

constexpr std::size_t kLimit = 4 << 20;

struct StreamCase {
  const char* name;
  std::function<void(Wire&)> send;
  std::vector<Got> want;
  std::size_t max_message = kLimit;
};

const std::string k200K = pattern(200 * 1024, 1);
const std::string k70KText = text_of_size(70 * 1024);
const std::string k20KText = text_of_size(20 * 1024);

const StreamCase kStreams[] = {
    {"small messages in one read",
     [](Wire& w) {
       w.text("a").binary(std::string("\0\x01\xff", 3)).text("").text("h\xc3\xa9llo").ping("p").pong("");
       w.text(std::string(125, 't')).binary(std::string(126, 'b')).text(std::string(300, 'x'));
       w.binary(pattern(16 * 1024, 2)).binary(pattern(16 * 1024 + 1, 3)).text("end");
     },
     {text("a"), binary(std::string("\0\x01\xff", 3)), text(""), text("h\xc3\xa9llo"), ping("p"), pong(""),
      text(std::string(125, 't')), binary(std::string(126, 'b')), text(std::string(300, 'x')),
      binary(pattern(16 * 1024, 2)), binary(pattern(16 * 1024 + 1, 3)), text("end")}},
    {"fragments with control frames between them",
     [](Wire& w) {
       w.text("Hel", false).ping("x").more("", false).more("l", false).pong("y").more("o");
       w.binary("", false).more("", false).more("");
       w.text("next");
     },
     {ping("x"), pong("y"), text("Hello"), binary(""), text("next")}},
    {"large frames",
     [](Wire& w) { w.binary(k200K).text(k70KText).ping("between").text("after"); },
     {binary(k200K), text(k70KText), ping("between"), text("after")}},
    {"large fragments",
     [](Wire& w) {
       w.binary(k200K.substr(0, 20 * 1024), false).more(k200K.substr(20 * 1024, 1), false).pong("");
       w.more(k200K.substr(20 * 1024 + 1, 30 * 1024), false).more(k200K.substr(50 * 1024 + 1));
       w.text("after");
     },
     {pong(""), binary(k200K), text("after")}},
    {"characters split between fragments",
     [](Wire& w) {
       w.text("\xe2\x82", false).more("\xac");
       w.text("\xf0", false).more("\x9f\x99", false).more("\x82");
       w.text("a\xf0\x9f", false).more("", false).more("\x99\x82" "b");
       w.text(k20KText.substr(0, 20001), false).more(k20KText.substr(20001));
     },
     {text("\xe2\x82\xac"), text("\xf0\x9f\x99\x82"), text("a\xf0\x9f\x99\x82" "b"), text(k20KText)}},
    {"a close ends the traffic",
     [](Wire& w) { w.text("a").close("\x03\xe8" "bye").text("b").ping("c"); },
     {text("a"), closed(1000, "bye")}},
    {"a close without a code", [](Wire& w) { w.close(""); }, {closed(0)}},
    {"a close in the middle of a fragmented message",
     [](Wire& w) { w.text("par", false).close("\x0f\xa0"); },
     {closed(4000)}},
    {"a close of one byte", [](Wire& w) { w.close("\x03"); }, {failed(1002)}},
    {"a close with a code no peer sends", [](Wire& w) { w.close("\x03\xed"); }, {failed(1002)}},
    {"a control frame too long", [](Wire& w) { w.ping(std::string(126, 'p')); }, {failed(1002)}},
    {"a fragmented control frame", [](Wire& w) { w.frame(Opcode::ping, false, "p"); }, {failed(1002)}},
    {"a reserved opcode", [](Wire& w) { w.frame(static_cast<Opcode>(3), true, "?"); }, {failed(1002)}},
    {"a continuation without a message", [](Wire& w) { w.more("x"); }, {failed(1002)}},
    {"a continuation after a finished message", [](Wire& w) { w.text("a").more("b"); }, {text("a"), failed(1002)}},
    {"a new message inside a fragmented one",
     [](Wire& w) { w.text("a", false).binary("b"); },
     {failed(1002)}},
    {"a new large message inside a fragmented one",
     [](Wire& w) { w.binary("a", false).binary(k200K); },
     {failed(1002)}},
    {"text that is not UTF-8", [](Wire& w) { w.text("ok").text("\xff"); }, {text("ok"), failed(1007)}},
    {"a large text that is not UTF-8",
     [](Wire& w) { w.text(k20KText.substr(0, 10000) + "\xc0\xaf" + k20KText); },
     {failed(1007)}},
    {"a wrong byte after a character's start in the next fragment",
     [](Wire& w) { w.text("\xe2", false).more("\x28"); },
     {failed(1007)}},
    {"a message ending inside a character", [](Wire& w) { w.text("a\xe2\x82"); }, {failed(1007)}},
    {"a fragmented message ending inside a character",
     [](Wire& w) { w.text("a\xe2", false).more("\x82", false).more(""); },
     {failed(1007)}},
    {"a large message ending inside a character",
     [](Wire& w) { w.text(k70KText + "\xf0\x9f\x99"); },
     {failed(1007)}},
    {"a message at the limit, then one past it",
     [](Wire& w) { w.binary(std::string(1000, 'm')).binary(std::string(1001, 'm')); },
     {binary(std::string(1000, 'm')), failed(1009)},
     1000},
    {"fragments adding up to the limit, then past it",
     [](Wire& w) {
       w.binary(std::string(600, 'f'), false).more(std::string(400, 'g'));
       w.text(std::string(600, 'f'), false).ping("").more(std::string(401, 'g'));
     },
     {binary(std::string(600, 'f') + std::string(400, 'g')), ping(""), failed(1009)},
     1000},
    {"a large frame past the limit", [](Wire& w) { w.binary(k200K); }, {failed(1009)}, 100 * 1024},
    {"large fragments past the limit",
     [](Wire& w) { w.binary(k200K.substr(0, 60 * 1024), false).more(k200K.substr(0, 60 * 1024)); },
     {failed(1009)},
     100 * 1024},
};

// Streams of messages, control frames and violations, each read whole, a
// byte at a time and in random splits, from a client (masked) and from a
// server, taken out whole by next() or in pieces smaller than a message or
// larger than a read: what comes out is the same in every case, in order,
// and nothing comes after a close or a failure, not even from frames that
// follow it.
TEST(WsInbound, StreamsComeOutTheSameHoweverTheyAreRead) {
  for (const auto& c : kStreams) {
    for (const bool from_client : {true, false}) {
      Wire wire{from_client};
      c.send(wire);
      const bool ends = c.want.back().kind == Kind::close || c.want.back().kind == Kind::failed;
      if (ends) wire.text("more").ping("more");
      for (const std::size_t piece_buffer : {std::size_t{0}, std::size_t{7}, std::size_t{64 * 1024}}) {
        for (const auto& split : kSplits) {
          SCOPED_TRACE(::testing::Message() << c.name << (from_client ? ", from a client" : ", from a server")
                                            << (piece_buffer ? ", pieces of " + std::to_string(piece_buffer)
                                                             : std::string(", whole messages"))
                                            << ", read " << split.name);
          Reads reads(split.seed);
          Reader r(from_client, c.max_message, piece_buffer);
          r.feed(wire.bytes, reads);
          EXPECT_EQ(r.got, c.want);
          if (!ends) {
            EXPECT_FALSE(r.in.holds_unread());
          }
        }
      }
    }
  }
}

// Clients must mask and servers must not: a frame the wrong way round is a
// protocol error, whatever came before it.
TEST(WsInbound, MaskingDirectionIsEnforced) {
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "reading a client" : "reading a server");
    Wire right{from_client};
    right.text("fine");
    Wire wrong{!from_client};
    wrong.text("wrong way round").text("again");
    for (const bool pieces : {false, true}) {
      Reader r(from_client, kLimit, pieces ? 64 : 0);
      r.feed(right.bytes);
      r.feed(wrong.bytes);
      EXPECT_EQ(r.got, (std::vector<Got>{text("fine"), failed(1002)}));
    }
  }
}

// take_message() hands over the message just returned as Bytes, however it
// was put together (in place, joined from fragments, read straight into a
// buffer of its own), and the Bytes outlive the reads that follow.
TEST(WsInbound, TakenMessagesOutliveLaterReads) {
  Wire wire{true};
  wire.text("in place").binary(k200K).text("Hel", false).ping("").more("lo").text(k70KText);
  wire.binary(std::string(10, 'z')).text("last");
  const std::vector<std::string> want = {"in place", k200K, "Hello", k70KText, std::string(10, 'z'), "last"};
  for (const auto& split : kSplits) {
    SCOPED_TRACE(split.name);
    Reads reads(split.seed);
    Reader r(true, kLimit);
    r.take = true;
    r.feed(wire.bytes, reads);
    ASSERT_EQ(r.taken.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.taken[i].view(), want[i]) << "message " << i;
  }
}

// A message of 1 MiB taken in pieces into a 64 KiB buffer: the pieces join
// to the message, the reads go straight into the caller's buffer once none
// of the message is buffered, and the read buffer never grows to hold the
// message; small messages and control frames around and inside it come out
// in order.
TEST(WsInbound, MessagesInPiecesNeverPassThroughTheReadBuffer) {
  const std::string big = pattern(1 << 20, 9);
  const std::string big_text = text_of_size(1 << 20);
  for (const bool from_client : {true, false}) {
    Wire wire{from_client};
    wire.text("before").binary(big).ping("mid");
    // Fragments cut inside characters, and pieces will cut them elsewhere.
    wire.text(big_text.substr(0, 300001), false).pong("").more(big_text.substr(300001, 1), false);
    wire.more(big_text.substr(300002));
    wire.text("after");
    for (const auto& split : kSplits) {
      SCOPED_TRACE(::testing::Message() << (from_client ? "from a client" : "from a server") << ", read "
                                        << split.name);
      Reads reads(split.seed);
      Reader r(from_client, 2 << 20, 64 * 1024);
      r.feed(wire.bytes, reads);
      EXPECT_EQ(r.got, (std::vector<Got>{text("before"), binary(big), ping("mid"), pong(""), text(big_text),
                                          text("after")}));
      EXPECT_LE(r.largest_buffer, WsInbound::kBusyRead);
      if (split.seed == 0) {
        EXPECT_GT(r.direct_reads, 0u);
      }
    }
  }
}

// After a close or a failure nothing more is taken apart, and what the peer
// still sends while the connection waits for its close is dropped, not
// kept: a peer cannot fill memory by going on after its end.
TEST(WsInbound, WhatComesAfterTheEndIsDropped) {
  struct Case {
    const char* name;
    std::function<void(Wire&)> end;
    Got want;
  } cases[] = {
      {"a close", [](Wire& w) { w.close("\x03\xe8"); }, closed(1000)},
      {"a failure", [](Wire& w) { w.more("x"); }, failed(1002)},
      {"a failure inside a large message",
       [](Wire& w) { w.binary(k200K.substr(0, 50 * 1024), false).text("x"); }, failed(1002)},
  };
  for (const auto& c : cases) {
    for (const bool from_client : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (from_client ? ", from a client" : ", from a server"));
      Wire end{from_client};
      c.end(end);
      Wire after{from_client};
      for (int i = 0; i < 20000; ++i) after.binary(pattern(100, i));
      Reader r(from_client, kLimit);
      r.feed(end.bytes);
      r.feed(after.bytes);
      EXPECT_EQ(r.got, std::vector<Got>{c.want});
      EXPECT_LE(r.largest_buffer, WsInbound::kBusyRead);
    }
  }
}

// A busy connection reads in large blocks; once the burst has been handed
// out and a read came that did not fill its room, the buffer goes back to
// the idle size, which is what keeps thousands of quiet connections cheap.
TEST(WsInbound, ReadBufferShrinksOnceTheBurstIsOver) {
  struct Case {
    const char* name;
    std::function<void(Wire&)> burst;
    std::size_t piece_buffer;
  } cases[] = {
      {"many small messages",
       [](Wire& w) {
         for (int i = 0; i < 3000; ++i) w.binary(pattern(100, i));
       },
       0},
      {"a large message",
       [](Wire& w) {
         for (int i = 0; i < 300; ++i) w.text("x");
         w.binary(k200K);
         for (int i = 0; i < 300; ++i) w.text("y");
       },
       0},
      {"a large message in pieces",
       [](Wire& w) {
         for (int i = 0; i < 300; ++i) w.text("x");
         w.binary(pattern(1 << 20, 4));
         for (int i = 0; i < 300; ++i) w.text("y");
       },
       64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire burst{true};
    c.burst(burst);
    Wire quiet{true};
    quiet.ping("idle?");
    Reader r(true, 2 << 20, c.piece_buffer);
    r.feed(burst.bytes);
    EXPECT_GT(r.largest_space, WsInbound::kIdleRead) << "the burst never made the reads larger";
    r.feed(quiet.bytes);
    ASSERT_EQ(r.got.back(), ping("idle?"));
    (void)r.in.read_space();  // the connection waits for the next read here
    EXPECT_LE(r.in.buffer_capacity(), WsInbound::kIdleRead);
    // ... and the smaller buffer takes the next message as before.
    Wire later{true};
    later.text(std::string(5000, 'l'));
    r.feed(later.bytes);
    EXPECT_EQ(r.got.back(), text(std::string(5000, 'l')));
  }
}

}  // namespace
}  // namespace kiv
