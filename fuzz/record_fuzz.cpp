// open_record over arbitrary sealed bytes (always WrongCode without the key)
// and over arbitrary record text sealed under the right key, which exercises
// the record parser: the result is WrongCode or a record with a sound name
// and a key.
#include "fuzz_check.hpp"
#include "pairing/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  Key32 key;
  key.fill(0x42);
  const auto role = size > 0 && (data[0] & 1) ? pairing::Role::host : pairing::Role::client;

  auto raw = pairing::open_record(fuzz::as_span(data, size), key, role);
  if (!raw) FUZZ_CHECK(raw.error().find(ErrorKind::wrong_code) != nullptr);

  auto sealed = pairing::seal_record(fuzz::as_text(data, size), key);
  FUZZ_CHECK(sealed.has_value());
  auto opened = pairing::open_record(sealed->span(), key, role);
  if (!opened) {
    FUZZ_CHECK(opened.error().find(ErrorKind::wrong_code) != nullptr);
  } else {
    // A record that parses again from its own rendering, as the peer's side
    // would produce it.
    const auto other = role == pairing::Role::host ? pairing::Role::client : pairing::Role::host;
    auto again = pairing::seal_record(pairing::record_json(other, opened->name, opened->static_pub), key);
    FUZZ_CHECK(again.has_value());
    auto reopened = pairing::open_record(again->span(), key, role);
    FUZZ_CHECK(reopened && reopened->name == opened->name && reopened->static_pub == opened->static_pub);
  }
  return 0;
}
