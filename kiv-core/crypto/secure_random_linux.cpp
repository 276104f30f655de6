// Linux: libsodium's own generator reads getrandom().
#include <sodium.h>

#include <cstdlib>

#include "crypto/secure_random.hpp"

namespace kiv {

void ensure_secure_random() {
  if (sodium_init() < 0) std::abort();
}

}  // namespace kiv
