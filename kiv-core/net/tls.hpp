#pragma once
// The process-wide TLS client configuration and the per-connection settings
// that go with it (server name for SNI and certificate checks).

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string_view>

#include "base/error.hpp"

namespace kiv {

// Built on first use (TLS 1.2 and 1.3, the system's trusted roots, which
// honour SSL_CERT_FILE / SSL_CERT_DIR, peer verification on) and shared
// read-only afterwards.
boost::asio::ssl::context& tls_client_config();

// Per-connection server identity: host-name verification plus SNI for names;
// for an IP literal (bracketed IPv6 allowed) address verification and no SNI.
Status set_tls_server_name(SSL* ssl, std::string_view host);

// The TLS layer's description of a failed handshake, with the certificate
// verification detail when that is what failed.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace kiv
