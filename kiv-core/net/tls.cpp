/*
 * Builds one TLS client context on first use and hands that same object to every caller, so its
 * versions, roots and peer verification apply to each connection made from it. What differs per
 * connection, the expected server identity, is set on the individual SSL object and has to be in
 * place before its handshake. After a failed handshake the same SSL object supplies the
 * verification detail for the error text.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "net/tls_roots.hpp"

namespace kiv {
namespace {

namespace ssl = boost::asio::ssl;

// The store can hold CRLs beside certificates, hence the type check; the object list stays owned
// by the store and is not freed here.
std::size_t count_certificates(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

ssl::context build_config() {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    log::error("kiv_core::ws", "tls versions");
    std::abort();
  }
  // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
  for (const std::string& problem : load_system_roots(native))
    log::warn("kiv_core::ws", "loading native certificates: {}", problem);
  // Certificates found through SSL_CERT_DIR are loaded lazily and not counted.
  log::debug("kiv_core::ws", "loaded {} native root certificates", count_certificates(SSL_CTX_get_cert_store(native)));
  // With no callback, OpenSSL's own verdict stands: a chain that fails verification ends the
  // handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

std::vector<std::string> take_tls_errors() {
  std::vector<std::string> texts;
  // ERR_get_error removes the oldest entry of the calling thread's queue and gives 0 once it is
  // empty.
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    texts.emplace_back(text);
  }
  return texts;
}

ssl::context& tls_client_config() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static ssl::context ctx = build_config();
  return ctx;
}

Status set_tls_server_name(SSL* ssl, std::string_view host) {
  std::string name(host);
  // "[::1]" becomes "::1", the form the address parser takes.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    // SNI carries names only; an address is checked against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return make_error("invalid server address {}", name);
    return {};
  }
  // The empty check matters: SSL_set1_host accepts an empty name and then performs no name check.
  if (name.empty() || SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return make_error("invalid server name {}", name);
  return {};
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  return text;
}

}  // namespace kiv
