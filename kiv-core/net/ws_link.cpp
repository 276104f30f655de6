#include "net/ws_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstring>
#include <utility>

#include "base/await.hpp"

namespace kiv {

namespace asio = boost::asio;
using ws_frame::Opcode;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bytes `fill` appends, written to the stream at once: straight into what
// waits to be sent, or under TLS encrypted into it in one go (the layer below
// never makes a write wait). False once the stream cannot be written to.
template <class Fill>
bool write_through(CoalescingStream& s, Fill& fill) {
  return s.write_now(fill);
}

template <class Fill>
bool write_through(TlsOverCoalescing& s, Fill& fill) {
  thread_local GrowableBytes plain;
  plain.clear();
  fill(plain);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(plain.contents().data(), plain.size()), ec);
  // A large message's buffer is not kept for the next small one.
  if (plain.capacity() > kCoalesceLimit) plain = GrowableBytes();
  return !ec;
}

}  // namespace

WsLink::WsLink(Role role, CoalescingStream stream, std::size_t max_message, WsReads reads)
    : role_(role), stream_(std::in_place_type<CoalescingStream>, std::move(stream)),
      inbound_(role == Role::server, max_message, reads.idle, reads.direct_from) {}

WsLink::WsLink(Role role, TlsOverCoalescing stream, std::size_t max_message, WsReads reads)
    : role_(role), stream_(std::in_place_type<TlsOverCoalescing>, std::move(stream)),
      inbound_(role == Role::server, max_message, reads.idle, reads.direct_from) {}

CoalescingStream& WsLink::transport() {
  if (auto* plain = std::get_if<CoalescingStream>(&stream_)) return *plain;
  return std::get<TlsOverCoalescing>(stream_).next_layer();
}

const CoalescingStream& WsLink::transport() const {
  if (auto* plain = std::get_if<CoalescingStream>(&stream_)) return *plain;
  return std::get<TlsOverCoalescing>(stream_).next_layer();
}

template <class Fill>
bool WsLink::write_in_place(Fill&& fill) {
  return std::visit([&](auto& s) { return write_through(s, fill); }, stream_);
}

bool WsLink::send_frame(Opcode op, std::span<const std::uint8_t> payload) {
  if (close_sent_) return false;
  if (op == Opcode::close) close_sent_ = true;
  return write_in_place([&](GrowableBytes& out) {
    const auto key = frame_key();
    ws_frame::append_frame(out, op, true, payload, key ? &*key : nullptr);
  });
}

bool WsLink::send_filled(Opcode op, std::size_t size, PayloadFill fill) {
  if (close_sent_) return false;
  return write_in_place([&](GrowableBytes& out) {
    const auto key = frame_key();
    ws_frame::append_header(out, op, true, size, key ? &*key : nullptr);
    const auto place = out.prepare(size);
    fill(place);
    if (key) ws_frame::mask(place, *key);
    out.commit(size);
  });
}

bool WsLink::send_frames(std::span<const std::uint8_t> frames) {
  if (close_sent_) return false;
  return write_in_place([&](GrowableBytes& out) { out.append(frames); });
}

void WsLink::send_control(Opcode op, std::span<const std::uint8_t> payload) {
  if (op == Opcode::pong) {
    owe_pong(payload);
    answer_if_free();
    return;
  }
  if (!mid_frame_) {
    (void)send_frame(op, payload);
    return;
  }
  if (op == Opcode::ping) parked_ping_ = true;
}

void WsLink::owe_pong(std::span<const std::uint8_t> payload) {
  owed_pong_.assign(payload.begin(), payload.end());
  pong_owed_ = true;
}

void WsLink::send_owed_pong() {
  pong_owed_ = false;
  (void)send_frame(Opcode::pong, owed_pong_);
  pong_end_ = transport().written();
}

void WsLink::answer_if_free() {
  if (!pong_owed_ || mid_frame_) return;
  // A stream that failed takes nothing more: the pong is dropped (the
  // write refuses it).
  if (transport().taken() >= pong_end_ || write_failed()) send_owed_pong();
}

asio::awaitable<void> WsLink::answer_when_free() {
  while (answer_held()) {
    (void)co_await transport().async_wait_taken(pong_end_, kTuple);
    answer_if_free();
  }
}

void WsLink::send_close(const ws_frame::Close& close) {
  if (closing()) return;
  if (mid_frame_) {
    parked_close_ = close;
    return;
  }
  (void)send_frame(Opcode::close, as_bytes(ws_frame::close_payload(close)));
}

void WsLink::flush_parked() {
  // Once per frame in parts: bounded, whether or not the last pong left.
  if (pong_owed_) send_owed_pong();
  if (parked_ping_) (void)send_frame(Opcode::ping, {});
  parked_ping_ = false;
  if (auto close = std::exchange(parked_close_, std::nullopt)) send_close(*close);
}

// One named event, returned as it is, so that it is built in the caller's
// place rather than moved there.
template <class Next>
WsInbound::Event WsLink::past_control(Next next) {
  using Event = WsInbound::Event;
  Event e = next();
  while (e.kind == Event::ping || e.kind == Event::pong) {
    ++received_.items;
    ++received_.control;
    received_.control_bytes += e.payload.size();
    // Answered once the run of control frames is over: the latest ping only.
    if (e.kind == Event::ping) owe_pong(e.payload);
    e = next();
  }
  if (e.kind == Event::message || e.kind == Event::close || (e.kind == Event::piece && e.last)) ++received_.items;
  if (pong_owed_) answer_if_free();
  return e;
}

WsInbound::Event WsLink::next_event() {
  return past_control([this] { return inbound_.next(); });
}

WsInbound::Event WsLink::next_piece_event(std::span<std::uint8_t> into) {
  return past_control([this, into] { return inbound_.next_piece(into); });
}

std::optional<ws_frame::MaskKey> WsLink::frame_key() const {
  if (role_ != Role::client) return std::nullopt;
  return ws_frame::new_mask_key();
}

Error WsLink::unwritable() const {
  if (write_failed()) return make_error(transport().write_error().message());
  return make_error("connection closing");
}

asio::awaitable<Status> WsLink::write_message(std::span<const std::uint8_t> data, bool binary) {
  auto wait_for_socket = [&]() -> asio::awaitable<void> { (void)co_await transport().async_wait_room(kTuple); };
  if (closing() || write_failed()) co_return unwritable();
  if (queued() >= kCoalesceLimit) {
    co_await wait_for_socket();
    if (closing() || write_failed()) co_return unwritable();
  }
  if (data.size() <= kCoalesceLimit) {
    if (!send_message(data, binary)) co_return unwritable();
    co_return Ok{};
  }
  // In parts of the coalescing bound, each handed to the socket before the
  // next is written, so that a message of many megabytes is never copied whole.
  const Opcode op = binary ? Opcode::binary : Opcode::text;
  const auto key = frame_key();
  mid_frame_ = true;
  bool ok = true;
  for (std::size_t offset = 0; ok && offset < data.size();) {
    const std::size_t n = std::min(kCoalesceLimit, data.size() - offset);
    ok = write_in_place([&](GrowableBytes& out) {
      if (offset == 0) ws_frame::append_header(out, op, true, data.size(), key ? &*key : nullptr);
      auto room = out.prepare(n);
      std::memcpy(room.data(), data.data() + offset, n);
      if (key) ws_frame::mask(room.first(n), *key, offset);
      out.commit(n);
    });
    offset += n;
    if (ok && offset < data.size()) {
      co_await wait_for_socket();
      ok = !write_failed();
    }
  }
  mid_frame_ = false;
  if (!ok) co_return unwritable();
  flush_parked();
  co_return Ok{};
}

asio::awaitable<void> WsLink::teardown() {
  if (auto* tls = std::get_if<TlsOverCoalescing>(&stream_)) {
    (void)co_await tls->async_shutdown(kTuple);
    (void)co_await tls->next_layer().async_wait_sent(kTuple);
    co_return;
  }
  auto& plain = std::get<CoalescingStream>(stream_);
  const auto role = role_ == Role::server ? boost::beast::role_type::server : boost::beast::role_type::client;
  (void)co_await await_op<void(boost::system::error_code)>(
      [s = &plain, role](auto handler) { async_teardown(role, *s, std::move(handler)); });
}

void WsLink::close_transport() { transport().close(); }

}  // namespace kiv
