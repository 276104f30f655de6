#pragma once
// The operating system's cryptographic random source, which every key,
// nonce, pairing code and WebSocket mask comes from through libsodium's
// generator (randombytes_*).

namespace kiv {

// Readies libsodium with the OS's generator behind it (per OS: Linux's
// getrandom as libsodium uses it; on Windows BCryptGenRandom with the
// system-preferred generator, RtlGenRandom when that fails). Ends the
// process when there is no secure source: nothing falls back to a weaker
// one. Cheap after the first call, and safe from any thread.
void ensure_secure_random();

}  // namespace kiv
