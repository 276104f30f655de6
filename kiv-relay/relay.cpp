// The operator's TLS settings turned into the context the server runs with.

#include "relay.hpp"

#include <boost/asio/ssl/context.hpp>

namespace kiv::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A file that cannot be read or parsed comes back as an error naming its path, since the
// error_code overloads do not throw.
Result<std::shared_ptr<asio::ssl::context>> load_tls(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // With the older protocols ruled out, TLS 1.2 is the lowest a client can negotiate.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS certificate {}", cert_file);
  // Loaded after the certificate, so that OpenSSL compares the two: a key of another certificate
  // fails here.
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS key {}", key_file);
  return ctx;
}

}  // namespace kiv::relay
