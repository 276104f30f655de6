// The Windows root store loaded into OpenSSL's, with SSL_CERT_FILE read on
// top (Wine's crypt32 fills "ROOT" from the system's certificates).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/platform.hpp"
#include "net/tls_roots.hpp"
#include "support/test_env.hpp"

namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

std::string data_path(std::string_view name) {
  std::string path = KIV_TEST_DATA;
  path += '/';
  path += name;
  return path;
}

Ctx fresh_ctx() { return Ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free); }

int certificates_in(SSL_CTX* ctx) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  return n;
}

bool holds(SSL_CTX* ctx, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); c && X509_cmp(c, cert) == 0) return true;
  return false;
}

std::unique_ptr<X509, decltype(&X509_free)> read_pem(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {x, &X509_free};
}

// SSL_CERT_FILE and SSL_CERT_DIR as the test sets them, put back afterwards
// (the process-wide client configuration may read them later).
struct CertVariables {
  std::optional<std::string> file = kiv::platform::env_utf8("SSL_CERT_FILE");
  std::optional<std::string> dir = kiv::platform::env_utf8("SSL_CERT_DIR");
  CertVariables(const std::optional<std::string>& new_file) {
    kiv::test::unset_env("SSL_CERT_DIR");
    if (new_file) kiv::test::set_env("SSL_CERT_FILE", *new_file);
    else kiv::test::unset_env("SSL_CERT_FILE");
  }
  ~CertVariables() {
    for (auto [name, value] : {std::pair{"SSL_CERT_FILE", &file}, std::pair{"SSL_CERT_DIR", &dir}}) {
      if (*value) kiv::test::set_env(name, **value);
      else kiv::test::unset_env(name);
    }
  }
};

}  // namespace

// The system's roots alone: a real number of them, and nothing to report.
TEST(TlsRootsWindowsTest, RootStoreIsLoaded) {
  CertVariables none(std::nullopt);
  Ctx ctx = fresh_ctx();
  EXPECT_TRUE(kiv::load_system_roots(ctx.get()).empty());
  EXPECT_GT(certificates_in(ctx.get()), 0);
}

// SSL_CERT_FILE adds its certificates to the system's; one that cannot be
// read is reported and the system's roots are still there.
TEST(TlsRootsWindowsTest, CertFileIsReadOnTop) {
  int system_roots = 0;
  {
    CertVariables none(std::nullopt);
    Ctx ctx = fresh_ctx();
    (void)kiv::load_system_roots(ctx.get());
    system_roots = certificates_in(ctx.get());
  }
  auto ca = read_pem(data_path("tls/ca.pem"));
  ASSERT_TRUE(ca);
  {
    CertVariables test_ca(data_path("tls/ca.pem"));
    Ctx ctx = fresh_ctx();
    EXPECT_TRUE(kiv::load_system_roots(ctx.get()).empty());
    EXPECT_TRUE(holds(ctx.get(), ca.get()));
    EXPECT_EQ(certificates_in(ctx.get()), system_roots + 1);
  }
  {
    CertVariables missing(data_path("tls/no-such-file.pem"));
    Ctx ctx = fresh_ctx();
    EXPECT_FALSE(kiv::load_system_roots(ctx.get()).empty());
    EXPECT_FALSE(holds(ctx.get(), ca.get()));
    EXPECT_EQ(certificates_in(ctx.get()), system_roots);
  }
}
