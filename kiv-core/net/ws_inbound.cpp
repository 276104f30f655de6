#include "net/ws_inbound.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kiv {

WsInbound::WsInbound(bool from_client, std::size_t max_message, std::size_t idle_read, std::size_t direct_from)
    : from_client_(from_client),
      max_message_(max_message),
      idle_read_(std::min(idle_read, kBusyRead)),
      direct_from_(std::min(direct_from, kDirectFrom)) {}

std::span<std::uint8_t> WsInbound::read_space() {
  if (direct_ == Direct::message) return message_.prepare(frame_.length - frame_done_);
  if (direct_ == Direct::piece) {
    const std::uint64_t rest = frame_.length - frame_done_;
    return piece_into_.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece_into_.size(), rest)));
  }
  if (done_) {
    // Nothing more is taken apart: what comes is read only to be dropped.
    rx_.clear();
    pos_ = 0;
  }
  if (pos_ > 0) {
    rx_.consume(pos_);
    pos_ = 0;
  }
  // A quiet connection keeps a small buffer only; a busy one reads more at a time.
  if (rx_.empty() && !last_read_filled_ && rx_.capacity() > idle_read_) rx_ = GrowableBytes();
  const std::size_t target = last_read_filled_ ? kBusyRead : idle_read_;
  const std::size_t room = std::max<std::size_t>({target > rx_.size() ? target - rx_.size() : 0, want_more_, 1});
  last_space_ = room;
  return rx_.prepare(room);
}

void WsInbound::commit(std::size_t n) {
  if (direct_ == Direct::message) {
    auto room = message_.prepare(n);
    unmask(room.first(n), frame_done_);
    check_text(room.first(n));
    message_.commit(n);
    frame_done_ += n;
    if (frame_done_ == frame_.length) direct_ = Direct::none;
    return;
  }
  if (direct_ == Direct::piece) {
    unmask(piece_into_.first(n), frame_done_);
    frame_done_ += n;
    piece_got_ = n;
    direct_ = Direct::none;
    return;
  }
  rx_.commit(n);
  last_read_filled_ = n == last_space_;
  want_more_ = n >= want_more_ ? 0 : want_more_ - n;
}

void WsInbound::unmask(std::span<std::uint8_t> data, std::uint64_t offset) const {
  if (frame_.masked && !data.empty()) ws_frame::mask(data, frame_.key, offset);
}

WsInbound::Event WsInbound::fail(std::uint16_t code, const char* problem) {
  done_ = true;
  Event e;
  e.kind = Event::failed;
  e.close_code = code;
  e.problem = problem;
  return e;
}

WsInbound::Step WsInbound::begin_frame(Event& out) {
  const std::size_t avail = rx_.size() - pos_;
  const std::span<const std::uint8_t> in(rx_.contents().data() + pos_, avail);
  const ws_frame::Parsed parsed = ws_frame::parse_header(in, from_client_);
  if (parsed.kind == ws_frame::Parsed::need_more) {
    want_more_ = 1;
    return Step::wait;
  }
  if (parsed.kind == ws_frame::Parsed::invalid) {
    out = fail(ws_frame::kCloseProtocolError, parsed.problem);
    return Step::event;
  }
  const ws_frame::Header& h = parsed.header;
  using ws_frame::Opcode;
  if (ws_frame::is_control(h.opcode)) {
    // At most 125 bytes: handed out whole, from the buffer.
    const std::size_t whole = h.size + static_cast<std::size_t>(h.length);
    if (avail < whole) {
      want_more_ = whole - avail;
      return Step::wait;
    }
    std::span<std::uint8_t> payload(rx_.mutable_contents().data() + pos_ + h.size, h.length);
    if (h.masked) ws_frame::mask(payload, h.key);
    pos_ += whole;
    out = Event{};
    out.payload = payload;
    if (h.opcode == Opcode::ping) {
      out.kind = Event::ping;
    } else if (h.opcode == Opcode::pong) {
      out.kind = Event::pong;
    } else {
      auto close = ws_frame::parse_close(payload);
      if (!close) {
        out = fail(ws_frame::kCloseProtocolError, "bad close frame");
        return Step::event;
      }
      done_ = true;
      out.kind = Event::close;
      out.peer_close = std::move(*close);
    }
    return Step::event;
  }
  if (h.opcode == Opcode::continuation) {
    if (!in_message_) {
      out = fail(ws_frame::kCloseProtocolError, "continuation frame without a message");
      return Step::event;
    }
  } else {
    if (in_message_) {
      out = fail(ws_frame::kCloseProtocolError, "new message inside a fragmented one");
      return Step::event;
    }
    binary_ = h.opcode == Opcode::binary;
    message_size_ = 0;
    text_ = utf8::PieceChecker{};
    text_ok_ = true;
  }
  if (h.length > max_message_ - message_size_) {
    out = fail(ws_frame::kCloseTooBig, "message too big");
    return Step::event;
  }
  pos_ += h.size;
  frame_ = h;
  frame_done_ = 0;
  in_frame_ = true;
  return Step::again;
}

// On to the payload of the data frame under way, the header of the next one
// read first if need be (control frames before it come out whole). `again`:
// there is payload to take; otherwise `out` is what to hand out (none when
// more has to be read).
WsInbound::Step WsInbound::to_data(Event& out) {
  if (direct_ != Direct::none) return Step::wait;  // a direct read is due first
  if (in_frame_) return Step::again;
  return begin_frame(out);
}

void WsInbound::check_text(std::span<const std::uint8_t> piece) {
  if (!binary_) text_ok_ = text_ok_ && text_.add(as_text(piece));
}

WsInbound::Event WsInbound::message_event(std::span<const std::uint8_t> payload) const {
  Event e;
  e.kind = Event::message;
  e.binary = binary_;
  e.payload = payload;
  return e;
}

// Called once a data frame's payload has all been handed on.
void WsInbound::end_frame() {
  in_frame_ = false;
  message_size_ += frame_.length;
  in_message_ = !frame_.fin;
}

void WsInbound::forget_message() {
  if (!message_ready_) return;
  message_ready_ = false;
  // A buffer that held a large message goes; a small one is kept for the next.
  if (message_.capacity() > kBusyRead) message_ = GrowableBytes();
  else message_.clear();
}

WsInbound::Event WsInbound::next() {
  forget_message();
  if (done_) return {};
  Event out;
  while (to_data(out) == Step::again) {
    const std::uint64_t need = frame_.length - frame_done_;
    const std::size_t avail = rx_.size() - pos_;
    std::uint8_t* here = rx_.mutable_contents().data() + pos_;
    if (!in_message_ && frame_done_ == 0 && frame_.fin && avail >= need) {
      // The whole message lies in the buffer: handed out where it is.
      std::span<std::uint8_t> payload(here, static_cast<std::size_t>(need));
      unmask(payload, 0);
      pos_ += payload.size();
      end_frame();
      if (!binary_ && !utf8::valid(as_text(payload))) return fail(ws_frame::kCloseBadData, "text that is not UTF-8");
      last_payload_ = payload;
      return message_event(payload);
    }
    if (!in_message_ && frame_done_ == 0 && frame_.fin && need <= direct_from_) {
      // A small message not yet whole: it comes into the buffer.
      want_more_ = static_cast<std::size_t>(need) - avail;
      return {};
    }
    // Put together in a buffer of its own: what has come, then the rest.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, need));
    if (take > 0) {
      auto room = message_.prepare(take);
      std::memcpy(room.data(), here, take);
      unmask(room.first(take), frame_done_);
      check_text(room.first(take));
      message_.commit(take);
      pos_ += take;
      frame_done_ += take;
    }
    if (!text_ok_) return fail(ws_frame::kCloseBadData, "text that is not UTF-8");
    const std::uint64_t rest = frame_.length - frame_done_;
    if (rest > 0) {
      if (rest > direct_from_) {
        (void)message_.prepare(static_cast<std::size_t>(rest));
        direct_ = Direct::message;
      } else {
        want_more_ = static_cast<std::size_t>(rest);
      }
      return {};
    }
    end_frame();
    if (in_message_) continue;
    if (!binary_ && !text_.complete()) return fail(ws_frame::kCloseBadData, "text that is not UTF-8");
    message_ready_ = true;
    return message_event(message_.contents());
  }
  return out;
}

WsInbound::Event WsInbound::next_piece(std::span<std::uint8_t> into) {
  forget_message();
  if (done_) return {};
  auto piece = [&](std::span<const std::uint8_t> bytes) -> Event {
    check_text(bytes);
    const bool frame_end = frame_done_ == frame_.length;
    if (frame_end) end_frame();
    const bool last = frame_end && !in_message_;
    if (!text_ok_ || (last && !binary_ && !text_.complete()))
      return fail(ws_frame::kCloseBadData, "text that is not UTF-8");
    Event e;
    e.kind = Event::piece;
    e.binary = binary_;
    e.size = bytes.size();
    e.last = last;
    return e;
  };
  if (piece_got_ > 0) {
    // A direct read put these into the caller's buffer.
    const std::size_t n = std::exchange(piece_got_, 0);
    return piece(piece_into_.first(n));
  }
  Event out;
  while (to_data(out) == Step::again) {
    const std::uint64_t need = frame_.length - frame_done_;
    const std::size_t avail = rx_.size() - pos_;
    if (need == 0) {
      end_frame();
      if (in_message_) continue;
      return piece({});
    }
    if (avail > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({avail, need, into.size()}));
      std::memcpy(into.data(), rx_.contents().data() + pos_, n);
      unmask(into.first(n), frame_done_);
      pos_ += n;
      frame_done_ += n;
      return piece(into.first(n));
    }
    if (need > kDirectPieceFrom && into.size() > kDirectPieceFrom) {
      // Nothing of it is here yet: the rest goes straight to the caller.
      direct_ = Direct::piece;
      piece_into_ = into;
      return {};
    }
    want_more_ = static_cast<std::size_t>(std::min<std::uint64_t>(need, kBusyRead));
    return {};
  }
  return out;
}

Bytes WsInbound::take_message() {
  if (message_ready_) {
    message_ready_ = false;
    return std::exchange(message_, GrowableBytes()).freeze();
  }
  return Bytes::copy(last_payload_);
}

}  // namespace kiv
