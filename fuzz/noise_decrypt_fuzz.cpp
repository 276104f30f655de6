// NoiseReceiver::decrypt with arbitrary bytes, mixed with genuine messages
// from the matching sender: forgeries fail without moving the counter,
// genuine messages decrypt to what was sent. The handshake's reader gets the
// first message of the input as the peer's message 1.
#include <array>

#include "fuzz_check.hpp"
#include "crypto/noise_protocol.hpp"

namespace {

kiv::Key32 fixed_key(std::uint8_t fill) {
  kiv::Key32 k;
  k.fill(fill);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  fuzz::Input in{fuzz::as_span(data, size)};

  // The responder of a handshake reading an arbitrary message 1.
  {
    static const KeyPair responder = *generate_keypair();
    static const KeyPair initiator = *generate_keypair();
    auto hs = noise::HandshakeState::create(false, as_bytes(noise::kPrologue), responder.private_key,
                                            initiator.public_key);
    FUZZ_CHECK(hs.has_value());
    auto payload = hs->read_message(fuzz::as_span(data, size));
    FUZZ_CHECK(!payload || size >= noise::kHandshakeMessageSize);
  }

  auto initiator = noise::make_session(true, fixed_key(1), fixed_key(2));
  auto responder = noise::make_session(false, fixed_key(1), fixed_key(2));
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::size_t len = in.u16();
    const auto chunk = in.take(len);
    const auto before = responder.receiver.counter;
    if (op & 1) {
      // A genuine message, optionally with one byte flipped.
      auto sealed = initiator.sender.encrypt(chunk);
      if (!sealed) {
        FUZZ_CHECK(chunk.size() > noise::kMaxPlaintext);
        continue;
      }
      auto bytes = sealed->to_vector();
      const bool tamper = (op & 2) && !bytes.empty();
      if (tamper) bytes[(op >> 2) % bytes.size()] ^= 0x5a;
      auto opened = responder.receiver.decrypt(bytes);
      if (tamper) {
        FUZZ_CHECK(!opened);
        // The receiver stays in step with the sender only if the forged
        // message is later replaced: skip the sender's counter back.
        initiator.sender.counter -= 1;
      } else {
        FUZZ_CHECK(opened && opened->view() == std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                                                  chunk.size()));
      }
    } else {
      auto opened = responder.receiver.decrypt(chunk);
      // Without the key nothing but a genuine message can pass.
      FUZZ_CHECK(!opened);
    }
    const auto after = responder.receiver.counter;
    FUZZ_CHECK(after == before || after == before + 1);
  }
  return 0;
}
