/*
 * Converts the host's key pair to its saved JSON text and back. A pair is generated and saved only
 * when no file is found; a file that does not parse is an error and is left as it is.
 */
#include "pairing/identity.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "crypto/keycodec.hpp"
#include "base/state_files.hpp"

namespace kiv {

namespace {
constexpr std::array<std::string_view, 2> kIdentityFields = {"static_priv", "static_pub"};
constexpr strict_json::RecordSchema kIdentitySchema{"an identity record", kIdentityFields};
}  // namespace

std::string identity_file_text(const HostIdentity& identity) {
  nlohmann::ordered_json record;
  record["static_priv"] = encode_key(identity.private_key);
  record["static_pub"] = encode_key(identity.public_key);
  return record.dump(2);
}

Result<HostIdentity> load_or_create_identity(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "identity.json";
  KIV_TRY(std::optional<std::string> text, read_state_file(path));
  if (text) {
    auto record = strict_json::decode_record(*text, kIdentitySchema);
    if (!record) return wrap(std::move(record).error(), "parse {}", path.string());
    // Values come back in the order of kIdentityFields, so index 0 is static_priv and index 1 is
    // static_pub; reordering that array would swap the two keys.
    KIV_TRY(Key32 priv, decode_key((*record)[0]));
    KIV_TRY(Key32 pub, decode_key((*record)[1]));
    return HostIdentity{priv, pub};
  }

  auto keys = generate_keypair();
  if (!keys) return make_error("noise: {}", keys.error().chain());
  HostIdentity identity{keys->private_key, keys->public_key};
  // Saving comes before returning, so a pair that could not be written is never handed out.
  KIV_CHECK(write_json_atomic(path, identity_file_text(identity)));
  return identity;
}

}  // namespace kiv
