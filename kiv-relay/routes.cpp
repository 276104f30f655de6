/*
 * Parses a request target and compares its decoded path with the fixed paths first, then with the
 * two prefixes; what matches nothing is not_found. Only a channel target is checked further, for
 * its id and its role.
 */
#include "routes.hpp"

#include <boost/url/parse.hpp>

#include "net/relay_protocol.hpp"

namespace kiv::relay {

namespace protocol = relay_protocol;

Route route(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return {Route::bad_request};
  std::string path = parsed->path();
  if (path == protocol::kNameplatesPath) return {Route::nameplates};
  if (path == protocol::kHealthPath) return {Route::healthz};
  if (path == protocol::kMetricsPath) return {Route::metrics};
  if (path.starts_with(protocol::kPairPrefix)) return {Route::pair, path.substr(protocol::kPairPrefix.size())};
  if (path.starts_with(protocol::kChannelPrefix)) {
    Route r{Route::channel, path.substr(protocol::kChannelPrefix.size())};
    if (!protocol::valid_routing_id(r.key)) return {Route::bad_request};
    // Exactly one role is required: none leaves the count at 0, and "role=host&role=client" brings
    // it to 2; both are bad requests. Other parameters are skipped.
    int roles = 0;
    for (auto param : parsed->params()) {
      if (param.key != protocol::kRoleParam) continue;
      ++roles;
      auto role = protocol::parse_role(param.value);
      if (!role) return {Route::bad_request};
      r.slot = *role == protocol::ChannelRole::host ? 0 : 1;
    }
    if (roles != 1) return {Route::bad_request};
    return r;
  }
  return {Route::not_found};
}

}  // namespace kiv::relay
