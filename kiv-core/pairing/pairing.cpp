/*
 * Carries a pairing from the shared code to the peer's checked name and key. pair_exchange drives
 * it: two SPAKE2 messages give a shared key, derive_pairing_keys splits that into one key per
 * direction plus a routing id, and each side then seals its JSON record under its send key.
 * open_record decrypts the peer's record and accepts it only if its fields and role fit. Both
 * sides run the same steps, and the role decides which key sends and which receives.
 */
#include "pairing/pairing.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/keycodec.hpp"
#include "crypto/spake2.hpp"

namespace kiv::pairing {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

}  // namespace

std::string_view role_name(Role role) { return role == Role::host ? "host" : "client"; }

// sodium_memzero is used because a plain memset just before the end of an object's life may be
// optimised away. Every copy of the struct wipes its own two keys.
PairingKeys::~PairingKeys() {
  sodium_memzero(send_key.data(), send_key.size());
  sodium_memzero(receive_key.data(), receive_key.size());
}

// The labels name a direction, not a side, so both ends derive the same two keys and assign them
// crosswise: the host sends with "host->client" and the client receives with it. The routing label
// carries no role, which gives both ends the same id. The intermediate buffers hold key material
// too and are wiped before returning.
PairingKeys derive_pairing_keys(const Key32& spake2_key, Role own_role) {
  const auto salt = as_bytes(kKeySalt);
  auto host_to_client = hkdf_sha256(salt, spake2_key, as_bytes("host->client"), 32);
  auto client_to_host = hkdf_sha256(salt, spake2_key, as_bytes("client->host"), 32);
  const auto routing = hkdf_sha256(salt, spake2_key, as_bytes("routing"), relay_protocol::kRoutingIdBytes);
  PairingKeys keys;
  const bool host = own_role == Role::host;
  std::memcpy(keys.send_key.data(), (host ? host_to_client : client_to_host).data(), 32);
  std::memcpy(keys.receive_key.data(), (host ? client_to_host : host_to_client).data(), 32);
  keys.routing_id = base32_lower(routing);
  sodium_memzero(host_to_client.data(), host_to_client.size());
  sodium_memzero(client_to_host.data(), client_to_host.size());
  return keys;
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the control character test below. As it is, UTF-8 sequences are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The record's members from the parsed JSON, object or four-element array.
std::optional<PeerRecord> record_fields(const nlohmann::json& j, Role own_role) {
  // Both layouts are reduced to four pointers, and one still null means a missing member. An
  // object may carry extra members, which are ignored, while an array must have exactly four
  // elements in the order v, role, name, static_pub.
  const nlohmann::json *v = nullptr, *role = nullptr, *name = nullptr, *key = nullptr;
  if (j.is_object()) {
    auto member = [&](const char* k) -> const nlohmann::json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    v = member("v");
    role = member("role");
    name = member("name");
    key = member("static_pub");
  } else if (j.is_array() && j.size() == 4) {
    v = &j[0];
    role = &j[1];
    name = &j[2];
    key = &j[3];
  }
  if (!v || !role || !name || !key) return std::nullopt;
  // Negative and fractional numbers are not unsigned in the parsed JSON, so -1 and 1.0 are both
  // refused here.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  if (!role->is_string() || !name->is_string() || !key->is_string()) return std::nullopt;
  const auto& role_text = role->get_ref<const std::string&>();
  if (role_text != "host" && role_text != "client") return std::nullopt;

  if (v->get<std::uint64_t>() != 1) return std::nullopt;
  // Two sides of the same role already fail at decryption, since both seal with the same
  // direction's key; this also requires the record itself to name the opposite role.
  if (role_text == role_name(own_role)) return std::nullopt;
  auto decoded = decode_key(key->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  PeerRecord record;
  record.name = name->get<std::string>();
  record.static_pub = *decoded;
  return record;
}

}  // namespace

std::string record_json(Role role, std::string_view name, const Key32& static_pub) {
  std::string out = R"({"v":1,"role":")";
  out += role_name(role);
  out += R"(","name":)";
  // The name is the caller's free text and may hold quotes or control characters, so it alone goes
  // through the escaping.
  append_json_string(out, name);
  out += R"(,"static_pub":")";
  out += encode_key(static_pub);
  out += R"("})";
  return out;
}

Result<Bytes> seal_record(std::string_view record_text, const Key32& send_key) {
  if (record_text.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) return make_error("encrypt failed");
  const std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  // The output is the ciphertext, as long as the text, followed by a 16-byte tag: 100 bytes of
  // text become 116.
  UniqueBytes out(record_text.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, as_bytes(record_text).data(), record_text.size(),
                                                nullptr, 0, nullptr, nonce, send_key.data()) != 0)
    return make_error("encrypt failed");
  return std::move(out).freeze();
}

Result<PeerRecord> open_record(ByteSpan sealed, const Key32& receive_key, Role own_role) {
  // Guards the subtraction below, which would wrap to a huge size for input shorter than the tag.
  // Exactly 16 bytes pass and, if authentic, give an empty text that then fails to parse.
  if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return wrong_code_error();
  const std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::string text(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(text.data()), &len, nullptr,
                                                sealed.data(), sealed.size(), nullptr, 0, nonce,
                                                receive_key.data()) != 0)
    return wrong_code_error();

  // A member that appears twice in the record is an error, not "last wins".
  strict_json::DocumentLimits limits;
  limits.unique_keys = true;
  const auto j = strict_json::parse_document(text, limits);
  if (!j) return wrong_code_error();
  auto record = record_fields(*j, own_role);
  if (!record) return wrong_code_error();
  return std::move(*record);
}

boost::asio::awaitable<Result<PairedPeer>> pair_exchange(MessageChannel& channel, std::string_view code,
                                                         std::string_view own_name, const Key32& own_static_pub,
                                                         Role role) {
  const auto spake = spake2::Spake2::start(as_bytes(code));
  // Each side sends before it receives, in this round and the next, so neither end waits for the
  // other to begin.
  if (auto sent = co_await channel.send_message(Bytes::copy(spake.message())); !sent)
    co_return wrap(std::move(sent).error(), "pairing send");
  auto peer_message = co_await channel.recv_message();
  if (!peer_message) co_return wrap(std::move(peer_message).error(), "pairing receive");
  KIV_CO_TRY(Key32 shared_key, spake.finish(peer_message->span()));
  const PairingKeys keys = derive_pairing_keys(shared_key, role);
  sodium_memzero(shared_key.data(), shared_key.size());

  KIV_CO_TRY(Bytes sealed, seal_record(record_json(role, own_name, own_static_pub), keys.send_key));
  // The own record leaves before the peer's has been opened, so the peer may already hold it when
  // this side ends with an error.
  if (auto sent = co_await channel.send_message(std::move(sealed)); !sent)
    co_return wrap(std::move(sent).error(), "pairing send");
  auto peer_sealed = co_await channel.recv_message();
  if (!peer_sealed) co_return wrap(std::move(peer_sealed).error(), "pairing receive");
  // Different codes give different shared keys, and that shows up here, as a record that does not
  // decrypt.
  KIV_CO_TRY(PeerRecord peer, open_record(peer_sealed->span(), keys.receive_key, role));
  // The routing id comes from this side's own derivation; the peer's record supplies only the name
  // and key.
  co_return PairedPeer{std::move(peer.name), keys.routing_id, peer.static_pub};
}

}  // namespace kiv::pairing
