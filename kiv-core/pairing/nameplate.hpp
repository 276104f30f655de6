#pragma once
// Asking the relay for a nameplate, the first part of a pairing code.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/url_parser.hpp"

namespace kiv {

// POST /v1/nameplates on the relay named by `relay_text`; the nameplate is the
// string member "nameplate" of the JSON answer, unchanged.
boost::asio::awaitable<Result<std::string>> claim_nameplate(std::string relay_text,
                                                            std::optional<Url> proxy);

}  // namespace kiv
