#pragma once
// WebSocket frames (RFC 6455, section 5), without extensions: the header's
// layout and its checks, masking, and the payload of a close frame.
//
// No I/O and no state: the connection code on top reads and writes bytes,
// this says what they mean.

#include <array>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/growable_bytes.hpp"

namespace kiv::ws_frame {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};
inline bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

inline constexpr std::size_t kMaxHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes a connection sends on its own account.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadData = 1007;  // text that is not UTF-8
inline constexpr std::uint16_t kCloseTooBig = 1009;

using MaskKey = std::array<std::uint8_t, 4>;

struct Header {
  bool fin = true;
  Opcode opcode = Opcode::binary;
  bool masked = false;
  MaskKey key{};
  std::uint64_t length = 0;  // payload bytes
  std::size_t size = 0;      // header bytes
};

struct Parsed {
  enum Kind { complete, need_more, invalid } kind = need_more;
  Header header;
  const char* problem = "";  // invalid: what is wrong, for the log
};

// The header at the start of `in`. Frames from a client must be masked and
// frames from a server must not be (`from_client` says which this side
// reads). Invalid: reserved bits or opcodes, a control frame that is
// fragmented or longer than 125 bytes, a length not in its shortest form or
// past 2^63.
Parsed parse_header(std::span<const std::uint8_t> in, bool from_client);

// Appends the header of a frame of `length` payload bytes, masked with `key`
// when one is given (frames a client sends).
void append_header(GrowableBytes& out, Opcode op, bool fin, std::uint64_t length, const MaskKey* key = nullptr);

// Appends a whole frame: its header and `payload`, masked with `key` when
// one is given (frames a client sends).
void append_frame(GrowableBytes& out, Opcode op, bool fin, std::span<const std::uint8_t> payload,
                  const MaskKey* key = nullptr);

// XORs `data` with the key, `data` starting at byte `offset` of the payload.
void mask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset = 0);

// A fresh key for a frame a client sends, from a generator seeded from the
// system's random source: the key must be one a script cannot predict.
MaskKey new_mask_key();

// The payload of a close frame: no code (an empty payload) or a code with an
// optional reason.
struct Close {
  std::uint16_t code = 0;  // 0: the frame carries no code
  std::string reason;
};

// Codes a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool valid_close_code(std::uint16_t code);

// Nullopt for a payload of one byte, a code no peer may send or a reason that
// is not UTF-8.
std::optional<Close> parse_close(std::span<const std::uint8_t> payload);

// The same as the close reason type callers pass around (a code of `none`
// for a frame without one).
Close close_of(const boost::beast::websocket::close_reason& reason);
boost::beast::websocket::close_reason reason_of(const Close& close);

// A close frame's payload: empty without a code, else the code and as much of
// the reason as fits in a control frame (cut at a character boundary).
std::string close_payload(const Close& close);

}  // namespace kiv::ws_frame
