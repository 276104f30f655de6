// WsInbound over arbitrary traffic, from a client and from a server, read in
// whatever sizes the input picks and taken out with next() or next_piece():
// it never stalls or loops, hands out nothing after a close or a failure,
// keeps its read buffer bounded, and what it hands out respects the limits
// (message size, control frames, close codes) and is UTF-8 where it must be.
//
// Input: one byte of choices, then chunks of what the peer sends, each
// introduced by a byte b: below 0x80, the next b + 1 input bytes; from 0x80
// on, ((b & 0x7f) + 1) * 256 zero bytes, so that frames longer than a fuzz
// input (read straight into a buffer of their own) are reachable.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_inbound.hpp"

namespace {

using kiv::WsInbound;
using Kind = WsInbound::Event::Kind;

struct Run {
  WsInbound in;
  std::size_t max_message;
  std::vector<std::uint8_t> into;
  bool pieces;     // next_piece() for the message to come, else next()
  bool alternate;  // switch between the two after each message
  bool take;       // take_message() after each whole message
  bool ended = false;
  std::size_t committed = 0;
  std::size_t events = 0;
  std::size_t message_size = 0;  // of the message coming in pieces
  std::string text;              // ... when it is text

  Run(bool from_client, std::uint8_t choices)
      : in(from_client, (choices & 1) ? 48 * 1024 : 4096),
        max_message((choices & 1) ? 48 * 1024 : 4096),
        into(std::size_t{1} << (2 * ((choices >> 1) & 7) + 1)),  // 2 bytes to 32 KiB
        pieces((choices & 0x10) != 0),
        alternate((choices & 0x20) != 0),
        take((choices & 0x40) != 0) {}

  void read(std::span<const std::uint8_t> sent) {
    while (!sent.empty()) {
      const auto space = in.read_space();
      FUZZ_CHECK(!space.empty());  // a read with no room would never end
      const std::size_t n = std::min(space.size(), sent.size());
      std::memcpy(space.data(), sent.data(), n);
      in.commit(n);
      committed += n;
      // The read buffer holds a read or two, never what the traffic adds up to.
      FUZZ_CHECK(in.buffer_capacity() <= 4 * WsInbound::kBusyRead);
      sent = sent.subspan(n);
      drain();
    }
  }

  void message_done() {
    message_size = 0;
    text.clear();
    if (alternate) pieces = !pieces;
  }

  void drain() {
    for (;;) {
      const WsInbound::Event e = pieces ? in.next_piece(into) : in.next();
      if (e.kind == Kind::none) return;
      FUZZ_CHECK(!ended);
      // Each event takes bytes of its own (a failure comes once): more
      // events than bytes means it hands out the same thing again.
      FUZZ_CHECK(++events <= committed + 1);
      switch (e.kind) {
        case Kind::message:
          FUZZ_CHECK(!pieces);
          FUZZ_CHECK(e.payload.size() <= max_message);
          if (!e.binary) FUZZ_CHECK(kiv::utf8::valid(kiv::fuzz::as_text(e.payload.data(), e.payload.size())));
          if (take) {
            const kiv::Bytes taken = in.take_message();
            FUZZ_CHECK(taken.size() == e.payload.size());
          }
          message_done();
          break;
        case Kind::piece:
          FUZZ_CHECK(pieces);
          FUZZ_CHECK(e.size <= into.size());
          message_size += e.size;
          FUZZ_CHECK(message_size <= max_message);
          if (!e.binary) text.append(reinterpret_cast<const char*>(into.data()), e.size);
          if (e.last) {
            if (!e.binary) FUZZ_CHECK(kiv::utf8::valid(text));
            message_done();
          }
          break;
        case Kind::ping:
        case Kind::pong:
          FUZZ_CHECK(e.payload.size() <= kiv::ws_frame::kMaxControlPayload);
          break;
        case Kind::close:
          FUZZ_CHECK(e.peer_close.code == 0 || kiv::ws_frame::valid_close_code(e.peer_close.code));
          FUZZ_CHECK(e.peer_close.code != 0 || e.peer_close.reason.empty());
          FUZZ_CHECK(kiv::utf8::valid(e.peer_close.reason));
          ended = true;
          break;
        case Kind::failed:
          FUZZ_CHECK(e.close_code == kiv::ws_frame::kCloseProtocolError ||
                     e.close_code == kiv::ws_frame::kCloseBadData || e.close_code == kiv::ws_frame::kCloseTooBig);
          FUZZ_CHECK(e.problem != nullptr && *e.problem != '\0');
          ended = true;
          break;
        default:
          FUZZ_CHECK(false);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const bool from_client : {true, false}) {
    kiv::fuzz::Input input{kiv::fuzz::as_span(data, size)};
    Run run(from_client, input.byte());
    std::vector<std::uint8_t> zeros;
    while (!input.empty()) {
      const std::uint8_t b = input.byte();
      if (b < 0x80) {
        run.read(input.take(std::size_t{b} + 1));
      } else {
        zeros.assign((static_cast<std::size_t>(b & 0x7f) + 1) * 256, 0);
        run.read(zeros);
      }
    }
  }
  return 0;
}
