// Linux: OpenSSL's default locations are the distribution's trust store.
#include <openssl/err.h>

#include "net/tls_roots.hpp"

namespace kiv {

std::vector<std::string> load_system_roots(SSL_CTX* ctx) {
  ERR_clear_error();
  std::vector<std::string> problems;
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) problems = take_tls_errors();
  ERR_clear_error();
  return problems;
}

}  // namespace kiv
