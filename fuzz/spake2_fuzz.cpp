// SPAKE2 peer-message handling: an arbitrary peer message gives either
// WrongCode or a key; the genuine message of a peer with the same password
// gives both sides the same key.
#include "fuzz_check.hpp"
#include "crypto/spake2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  fuzz::Input in{fuzz::as_span(data, size)};
  const std::size_t pw_len = in.byte() % 32;
  const auto password = in.take(pw_len);
  spake2::Random random{};
  const auto r = in.take(random.size());
  std::copy(r.begin(), r.end(), random.begin());
  // A zero secret scalar is refused by design (the secure source gives one
  // with probability 2^-252); keep the fuzzer off that one value.
  random[63] |= 1;
  const auto side = spake2::Spake2::start_with_random(password, random);

  const auto peer_message = in.rest;
  auto key = side.finish(peer_message);
  if (!key) {
    FUZZ_CHECK(key.error().find(ErrorKind::wrong_code) != nullptr);
  } else {
    FUZZ_CHECK(peer_message.size() == spake2::kMessageSize && peer_message[0] == spake2::kSymmetricSide);
  }

  // The genuine exchange costs four scalar multiplications: on half the inputs.
  if (pw_len % 2 == 0) return 0;
  spake2::Random other_random = random;
  other_random[0] ^= 1;
  const auto other = spake2::Spake2::start_with_random(password, other_random);
  auto a = side.finish(other.message());
  auto b = other.finish(side.message());
  FUZZ_CHECK(a && b && *a == *b);
  return 0;
}
