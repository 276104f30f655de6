// Windows: the certificates of the current user's and the machine's "ROOT"
// store, through CryptoAPI, added to OpenSSL's store; SSL_CERT_FILE and
// SSL_CERT_DIR are read on top when set. OpenSSL's own default locations are
// never read: on Windows they are folders that programs of other users may
// be able to write to.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "net/tls_roots.hpp"

namespace kiv {

std::vector<std::string> load_system_roots(SSL_CTX* ctx) {
  std::vector<std::string> problems;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) {
    problems.push_back(fmt::format("cannot open the ROOT certificate store (error {})", ::GetLastError()));
  } else {
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(roots, nullptr); cert;
         cert = ::CertEnumCertificatesInStore(roots, cert)) {
      const unsigned char* der = cert->pbCertEncoded;
      // Certificates that do not parse are skipped; one already there is no problem.
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    }
    ::CertCloseStore(roots, 0);
  }
  ERR_clear_error();
  if (auto file = platform::env_utf8("SSL_CERT_FILE"); file && !file->empty()) {
    if (X509_STORE_load_file(store, file->c_str()) != 1)
      for (auto& e : take_tls_errors()) problems.push_back(std::move(e));
  }
  if (auto dir = platform::env_utf8("SSL_CERT_DIR"); dir && !dir->empty()) {
    if (X509_STORE_load_path(store, dir->c_str()) != 1)
      for (auto& e : take_tls_errors()) problems.push_back(std::move(e));
  }
  ERR_clear_error();
  return problems;
}

}  // namespace kiv
