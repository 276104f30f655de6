#pragma once
// A short, stable rendering of a public key that two people can read to each
// other: both programs show it the same way, so the host's own key on one
// screen can be compared with the host's key the client stored on the other.

#include <string>
#include <string_view>

#include "crypto/x25519.hpp"

namespace kiv {

// The first 48 bits of the key's SHA-256, as three groups of four lower-case
// hex digits joined by '-' ("3f9a-01c2-77de").
std::string key_fingerprint(const Key32& key);

// The same for a key in its stored base64 form; "invalid-key" when the text
// does not decode (a hand-edited registry).
std::string key_fingerprint(std::string_view encoded_key);

}  // namespace kiv
