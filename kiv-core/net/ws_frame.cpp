#include "net/ws_frame.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "crypto/secure_random.hpp"

namespace kiv::ws_frame {

Parsed parse_header(std::span<const std::uint8_t> in, bool from_client) {
  Parsed out;
  if (in.size() < 2) return out;
  Header& h = out.header;
  const std::uint8_t b0 = in[0], b1 = in[1];
  auto invalid = [&](const char* problem) {
    out.kind = Parsed::invalid;
    out.problem = problem;
    return out;
  };
  h.fin = (b0 & 0x80) != 0;
  if (b0 & 0x70) return invalid("reserved bits set");
  const std::uint8_t op = b0 & 0x0F;
  if (op > 0xA || (op > 0x2 && op < 0x8)) return invalid("unknown opcode");
  h.opcode = static_cast<Opcode>(op);
  h.masked = (b1 & 0x80) != 0;
  if (h.masked != from_client) return invalid(from_client ? "unmasked frame from a client" : "masked frame from a server");
  const std::uint8_t len7 = b1 & 0x7F;
  std::size_t at = 2;
  if (len7 < 126) {
    h.length = len7;
  } else if (len7 == 126) {
    if (in.size() < at + 2) return out;
    h.length = (std::uint64_t{in[2]} << 8) | in[3];
    if (h.length < 126) return invalid("length not in its shortest form");
    at += 2;
  } else {
    if (in.size() < at + 8) return out;
    h.length = 0;
    for (std::size_t i = 0; i < 8; ++i) h.length = (h.length << 8) | in[2 + i];
    if (h.length >> 63) return invalid("length too large");
    if (h.length <= 0xFFFF) return invalid("length not in its shortest form");
    at += 8;
  }
  if (is_control(h.opcode)) {
    if (!h.fin) return invalid("fragmented control frame");
    if (h.length > kMaxControlPayload) return invalid("control frame too long");
  }
  if (h.masked) {
    if (in.size() < at + 4) return out;
    std::memcpy(h.key.data(), in.data() + at, 4);
    at += 4;
  }
  h.size = at;
  out.kind = Parsed::complete;
  return out;
}

namespace {

std::size_t write_header(std::uint8_t* out, Opcode op, bool fin, std::uint64_t length, const MaskKey* key) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = key ? 0x80 : 0;
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = mask_bit | 127;
    for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  if (key) {
    std::memcpy(out + at, key->data(), 4);
    at += 4;
  }
  return at;
}

}  // namespace

void append_header(GrowableBytes& out, Opcode op, bool fin, std::uint64_t length, const MaskKey* key) {
  auto room = out.prepare(kMaxHeader);
  out.commit(write_header(room.data(), op, fin, length, key));
}

void append_frame(GrowableBytes& out, Opcode op, bool fin, std::span<const std::uint8_t> payload, const MaskKey* key) {
  auto room = out.prepare(kMaxHeader + payload.size());
  const std::size_t header = write_header(room.data(), op, fin, payload.size(), key);
  if (!payload.empty()) {
    std::memcpy(room.data() + header, payload.data(), payload.size());
    if (key) mask(room.subspan(header, payload.size()), *key);
  }
  out.commit(header + payload.size());
}

void mask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset) {
  // The key turned so that it starts at `offset`, eight bytes at a time; the
  // loop is left simple so that the compiler vectorises it.
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) & 3];
  std::uint64_t word_key;
  std::memcpy(&word_key, turned, 8);
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= word_key;
    std::memcpy(p, &w, 8);
  }
  for (std::size_t i = 0; i < n; ++i) p[i] ^= turned[i];
}

MaskKey new_mask_key() {
  // Keys are drawn a block at a time: one call of the generator serves many frames.
  struct Pool {
    std::array<std::uint8_t, 4096> bytes;
    std::size_t used = sizeof(bytes);
  };
  thread_local Pool pool;
  if (pool.used + 4 > pool.bytes.size()) {
    ensure_secure_random();  // never weaker keys
    randombytes_buf(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool.bytes.data() + pool.used, 4);
  pool.used += 4;
  return key;
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::optional<Close> parse_close(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Close{};
  if (payload.size() == 1) return std::nullopt;
  Close c;
  c.code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!valid_close_code(c.code)) return std::nullopt;
  c.reason = as_text(payload.subspan(2));
  if (!utf8::valid(c.reason)) return std::nullopt;
  return c;
}

Close close_of(const boost::beast::websocket::close_reason& reason) {
  return {static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
}

boost::beast::websocket::close_reason reason_of(const Close& close) {
  namespace websocket = boost::beast::websocket;
  if (close.code == 0) return websocket::close_reason(websocket::close_code::none);
  return websocket::close_reason(static_cast<websocket::close_code>(close.code), close.reason);
}

std::string close_payload(const Close& close) {
  if (close.code == 0) return {};
  std::string out;
  out += static_cast<char>(close.code >> 8);
  out += static_cast<char>(close.code & 0xFF);
  // Cut to what fits, before a character, so that the reason stays UTF-8.
  out += utf8::first_bytes(close.reason, kMaxControlPayload - 2);
  return out;
}

}  // namespace kiv::ws_frame
