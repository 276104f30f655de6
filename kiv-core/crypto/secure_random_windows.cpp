// Windows: libsodium's generator replaced by BCryptGenRandom with the
// system-preferred generator, falling back to RtlGenRandom (what libsodium
// itself would use) should that ever fail.
#include "crypto/secure_random_windows.hpp"

#include <bcrypt.h>
#include <ntsecapi.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "crypto/secure_random.hpp"

namespace kiv {

namespace {

bool system_preferred(unsigned char* buf, ULONG size) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::atomic<secure_random::Source> g_first{system_preferred};

void fill(void* buf, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!g_first.load()(at, chunk) && !::RtlGenRandom(at, chunk))
      std::abort();  // no secure random source: never a weaker one
    at += chunk;
    size -= chunk;
  }
}

const char* name() { return "bcrypt"; }

std::uint32_t random32() {
  std::uint32_t r;
  fill(&r, sizeof r);
  return r;
}

randombytes_implementation g_windows_random = {
    name,      // implementation_name
    random32,  // random
    nullptr,   // stir: nothing to stir
    nullptr,   // uniform: libsodium's own rejection sampling over random()
    fill,      // buf
    nullptr,   // close
};

}  // namespace

secure_random::Source secure_random::set_first_source_for_tests(Source source) { return g_first.exchange(source); }

void ensure_secure_random() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before sodium_init, which would otherwise settle on its own.
    if (randombytes_set_implementation(&g_windows_random) != 0 || sodium_init() < 0) std::abort();
  });
}

}  // namespace kiv
