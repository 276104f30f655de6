#pragma once
// The Windows generator's first source, replaceable by tests: libsodium's
// randombytes_* are then seen to go through it, and to fall back to
// RtlGenRandom when it fails.

#include <windows.h>

namespace kiv::secure_random {

// Fills `size` bytes; false when it could not.
using Source = bool (*)(unsigned char* buf, ULONG size);

// The first source (BCryptGenRandom with the system-preferred generator
// unless replaced); returns the one it replaces.
Source set_first_source_for_tests(Source source);

}  // namespace kiv::secure_random
