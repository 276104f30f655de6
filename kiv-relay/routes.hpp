#pragma once
// Which endpoint a request target names.

#include <string>
#include <string_view>

namespace kiv::relay {

struct Route {
  enum { nameplates, healthz, metrics, pair, channel, not_found, bad_request } kind = not_found;
  std::string key;  // pair: the nameplate (unchecked); channel: the routing id
  int slot = 0;     // channel: 0 host, 1 client
};

Route route(std::string_view target);

}  // namespace kiv::relay
