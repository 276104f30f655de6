#pragma once
// Incoming WebSocket traffic taken apart: the bytes a connection reads go in,
// whole messages (or pieces of them) and control frames come out.
//
// The connection reads into read_space() and commits what it got; next()
// then hands out, one at a time, everything those bytes complete, so that a
// burst of small messages costs one read and no copy: a message that lies
// whole in the buffer is unmasked there and handed out in place. The payload
// of a large frame is read straight into a buffer of its own, which becomes
// the message without a copy; the frames of a fragmented message are joined
// in such a buffer too.
//
// Protocol violations (RFC 6455) end the traffic with the close code to send
// (1002, 1007 for text that is not UTF-8, 1009 past the message limit). No
// I/O here: the connection on top does the reads and the answers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/growable_bytes.hpp"
#include "base/utf8.hpp"
#include "net/ws_frame.hpp"

namespace kiv {

class WsInbound {
 public:
  // While the peer is quiet a connection holds a read buffer of `idle_read`
  // bytes only (kIdleRead unless the connection asks for more); once a read
  // fills the buffer, the next one gets kBusyRead.
  static constexpr std::size_t kIdleRead = 2048;
  // What a program that keeps few connections (client, host) gives them
  // instead: a burst then comes in one read.
  static constexpr std::size_t kRoomyIdleRead = 16 * 1024;
  static constexpr std::size_t kBusyRead = 256 * 1024;
  // A frame with more than `direct_from` still to come (kDirectFrom unless
  // the connection asks otherwise) is read straight into its message's own
  // buffer; smaller ones come whole into the read buffer, several in one
  // read. A reader that takes messages out (take_message) saves their copy
  // with a lower bound; one that uses them where they lie saves reads with
  // a higher one.
  static constexpr std::size_t kDirectFrom = 128 * 1024;
  // Pieces of more than this go straight into the caller's buffer, which
  // saves copying them out of the read buffer.
  static constexpr std::size_t kDirectPieceFrom = 16 * 1024;

  // `from_client`: the frames read are a client's (masked). `max_message`
  // bounds a whole message, all its frames together.
  WsInbound(bool from_client, std::size_t max_message, std::size_t idle_read = kIdleRead,
            std::size_t direct_from = kDirectFrom);

  // Bytes that came with the opening handshake's answer, before any read.
  void preload(std::span<const std::uint8_t> bytes) { rx_.append(bytes); }

  // Where the next read puts its bytes. Its size fits what is under way: a
  // small buffer while nothing is, the rest of a large frame when reading
  // that, more while the peer keeps the connection busy.
  std::span<std::uint8_t> read_space();
  // The first `n` bytes of the last read_space() were read.
  void commit(std::size_t n);

  struct Event {
    enum Kind { none, message, piece, ping, pong, close, failed } kind = none;
    bool binary = false;                // message, piece
    bool last = false;                  // piece: the message ends with it
    std::size_t size = 0;               // piece: bytes put into the caller's buffer
    // message, ping, pong: valid until the next call of next(), next_piece()
    // or read_space() (take_message() keeps a message for longer)
    std::span<const std::uint8_t> payload;
    ws_frame::Close peer_close;         // close: what the peer sent
    std::uint16_t close_code = 0;       // failed: the code to close with
    const char* problem = "";           // failed: what was wrong
  };
  // The next whole message or control frame the bytes read so far complete;
  // none when more has to be read. After a close or a failure, nothing more.
  Event next();
  // Like next(), but a data message comes out in pieces of at most
  // into.size() bytes put into `into`, straight from the socket when the
  // buffer holds none of it. Use one or the other for a whole message.
  Event next_piece(std::span<std::uint8_t> into);
  // The payload of the message next() just returned, as Bytes: without a copy
  // when it was put together in a buffer of its own.
  Bytes take_message();

  // Whether bytes are waiting that next() has not handed out.
  bool holds_unread() const { return pos_ < rx_.size() || in_frame_ || in_message_; }
  // Bytes held by the read buffer (for tests and memory checks).
  std::size_t buffer_capacity() const { return rx_.capacity(); }

 private:
  enum class Step { event, wait, again };
  Event fail(std::uint16_t code, const char* problem);
  // Parses the next frame header; control frames come out whole.
  Step begin_frame(Event& out);
  Step to_data(Event& out);
  void check_text(std::span<const std::uint8_t> piece);
  Event message_event(std::span<const std::uint8_t> payload) const;
  void end_frame();
  void forget_message();
  void unmask(std::span<std::uint8_t> data, std::uint64_t offset) const;

  bool from_client_;
  std::size_t max_message_;
  std::size_t idle_read_;
  std::size_t direct_from_;
  GrowableBytes rx_;        // bytes read; [pos_, size) not yet handed out
  std::size_t pos_ = 0;
  std::size_t last_space_ = 0;  // size of the last read_space()
  std::size_t want_more_ = 0;   // bytes the frame under way still needs in the buffer
  bool last_read_filled_ = false;
  bool done_ = false;       // a close or a failure came: nothing more

  // The data frame under way (its header read).
  bool in_frame_ = false;
  ws_frame::Header frame_;
  std::uint64_t frame_done_ = 0;  // payload bytes of it handed on

  // The message under way: its first frame came, its last not yet.
  bool in_message_ = false;
  bool binary_ = false;
  std::uint64_t message_size_ = 0;
  utf8::PieceChecker text_;
  bool text_ok_ = true;
  GrowableBytes message_;  // the message put together, when not in place
  bool message_ready_ = false;  // next() just returned message_
  std::span<const std::uint8_t> last_payload_;  // of the last message handed out in place

  // Where a direct read goes: the rest of a frame's payload, straight into
  // message_ or into a caller's piece buffer.
  enum class Direct { none, message, piece } direct_ = Direct::none;
  std::span<std::uint8_t> piece_into_;
  std::size_t piece_got_ = 0;  // bytes a direct read put into the piece
};

}  // namespace kiv
