// libsodium's generator on Windows: every randombytes_* call goes through
// the system-preferred generator, and through RtlGenRandom when that fails.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "crypto/secure_random.hpp"
#include "crypto/secure_random_windows.hpp"

namespace sr = kiv::secure_random;

namespace {

std::atomic<int> g_calls{0};

// A first source that is seen: fills with 0xA5.
bool marked(unsigned char* buf, ULONG size) {
  ++g_calls;
  std::fill(buf, buf + size, static_cast<unsigned char>(0xA5));
  return true;
}

// A first source that fails, leaving the buffer as it was.
bool failing(unsigned char*, ULONG) {
  ++g_calls;
  return false;
}

// Puts the real source back whatever the test's outcome.
struct FirstSource {
  sr::Source before;
  explicit FirstSource(sr::Source s) : before(sr::set_first_source_for_tests(s)) { g_calls = 0; }
  ~FirstSource() { sr::set_first_source_for_tests(before); }
};

}  // namespace

TEST(SecureRandomWindowsTest, LibsodiumUsesTheSystemGenerator) {
  kiv::ensure_secure_random();
  EXPECT_STREQ(randombytes_implementation_name(), "bcrypt");
  // The real source: two draws of 32 bytes are not the same.
  std::array<unsigned char, 32> a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  EXPECT_NE(a, b);
}

// Each entry point of libsodium's generator reaches the first source.
TEST(SecureRandomWindowsTest, EveryDrawGoesThroughTheFirstSource) {
  kiv::ensure_secure_random();
  FirstSource seen(marked);
  std::array<unsigned char, 40> buf{};
  randombytes_buf(buf.data(), buf.size());
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0xA5; }));
  EXPECT_EQ(randombytes_random(), 0xA5A5A5A5u);
  // Rejection sampling over the same words: 0xA5A5A5A5 is within the zone for 10.
  EXPECT_EQ(randombytes_uniform(10), 0xA5A5A5A5u % 10);
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  const int before = g_calls;
  crypto_box_keypair(pk, sk);
  EXPECT_GT(g_calls.load(), before);
}

// When the first source fails the bytes still come from the OS (never a
// weaker generator, never left as they were).
TEST(SecureRandomWindowsTest, FailingFirstSourceFallsBackToRtlGenRandom) {
  kiv::ensure_secure_random();
  FirstSource broken(failing);
  std::array<unsigned char, 32> a{}, b{};
  randombytes_buf(a.data(), a.size());
  randombytes_buf(b.data(), b.size());
  EXPECT_GE(g_calls.load(), 2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
}
