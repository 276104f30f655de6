#pragma once
// Relay base URLs and proxy settings turned into the exact URLs that are dialled.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/url_parser.hpp"

namespace kiv {

// base + endpoint ("/v1/pair/7") → wss/https URL (ws/http only for the exact
// hosts 127.0.0.1 and localhost). `websocket` picks the output scheme.
Result<Url> endpoint_url(std::string_view base, std::string_view endpoint, bool websocket);

// --proxy when given (even empty), else HTTPS_PROXY, else https_proxy.
// Empty or blank → no proxy.
Result<std::optional<Url>> proxy_setting(const std::optional<std::string>& option);

struct ProxyCredentials {
  std::string user;
  std::string password;
};
std::optional<ProxyCredentials> proxy_credentials(const Url& proxy);

}  // namespace kiv
