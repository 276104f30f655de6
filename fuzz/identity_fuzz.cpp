// The identity.json decoder (the strict record reader with the identity
// schema, then the key codec on both fields): errors are messages, a decoded
// identity renders to the canonical text, which decodes to the same keys.
#include <array>

#include "fuzz_check.hpp"
#include "pairing/identity.hpp"
#include "base/json_strict.hpp"
#include "crypto/keycodec.hpp"

namespace {
constexpr std::array<std::string_view, 2> kFields = {"static_priv", "static_pub"};
constexpr kiv::strict_json::RecordSchema kSchema{"an identity record", kFields};

kiv::Result<kiv::HostIdentity> decode_identity(std::string_view text) {
  using namespace kiv;
  KIV_TRY(auto record, strict_json::decode_record(text, kSchema));
  FUZZ_CHECK(record.size() == 2);
  KIV_TRY(Key32 priv, decode_key(record[0]));
  KIV_TRY(Key32 pub, decode_key(record[1]));
  return HostIdentity{priv, pub};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  auto identity = decode_identity(text);
  if (!identity) {
    FUZZ_CHECK(!identity.error().chain().empty());
  } else {
    const auto canonical = identity_file_text(*identity);
    FUZZ_CHECK(canonical.size() == 131);
    auto again = decode_identity(canonical);
    FUZZ_CHECK(again && again->private_key == identity->private_key && again->public_key == identity->public_key);
  }
  // The list form of the same reader (peers.json's shape) on the same text.
  auto list = strict_json::decode_record_list(text, kSchema);
  if (list)
    for (const auto& record : *list) FUZZ_CHECK(record.size() == 2);
  // quote() always produces a JSON string the reader takes back unchanged.
  const std::string doc = "[" + strict_json::quote(text) + "," + strict_json::quote(text) + "]";
  auto quoted = strict_json::decode_record(doc, kSchema);
  FUZZ_CHECK(quoted.has_value());
  (void)strict_json::debug_quote(text);
  return 0;
}
