// The operator's settings turned into what the server runs with: the listen
// address and the TLS context.

#include "relay.hpp"

#include <boost/asio/ssl/context.hpp>
#include <charconv>

namespace kiv::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<tcp::endpoint> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error("listen address {} has no port", text);
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return make_error("invalid port in listen address {}", text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return make_error("invalid address in listen address {}", text);
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

Result<std::shared_ptr<asio::ssl::context>> load_tls(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS certificate {}", cert_file);
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return wrap(make_error(ec.message()), "load TLS key {}", key_file);
  return ctx;
}

}  // namespace kiv::relay
