#pragma once
// The operating system's trusted root certificates, loaded into a TLS
// configuration (tls_roots_linux.cpp, tls_roots_windows.cpp).

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace kiv {

// Loads the system's roots into `ctx`'s store. SSL_CERT_FILE and
// SSL_CERT_DIR, when set, are honoured on every OS. What could not be loaded
// is returned as the loader's own texts, to be logged; loading goes on with
// whatever could be read.
std::vector<std::string> load_system_roots(SSL_CTX* ctx);

// The loader's queued errors as text, the queue emptied.
std::vector<std::string> take_tls_errors();

}  // namespace kiv
