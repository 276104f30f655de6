/*
 * Makes one request to the relay and turns its answer into a nameplate or an error that tells
 * which step failed.
 */
#include "pairing/nameplate.hpp"

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "net/http.hpp"
#include "net/relay_protocol.hpp"
#include "net/url.hpp"

namespace kiv {

// Both parameters are taken by value so that the coroutine owns them while it is suspended in the
// request.
boost::asio::awaitable<Result<std::string>> claim_nameplate(std::string relay_text,
                                                            std::optional<Url> proxy) {
  KIV_CO_TRY(Url endpoint, endpoint_url(relay_text, relay_protocol::kNameplatesPath, false));
  auto response = co_await http_post(endpoint, proxy);
  if (!response) co_return wrap(std::move(response).error(), "request nameplate");
  // Exactly 200 counts as success: even a 201 ends here, its body unparsed.
  if (response->status != 200) co_return make_error("relay refused nameplate request: HTTP {}", response->status);

  auto body = strict_json::parse_document(response->body.view());
  if (!body) co_return wrap(std::move(body).error(), "parse nameplate response");
  // The type is checked before get, which would throw on a non-string; an array or a numeric
  // member falls through to the error below.
  if (body->is_object()) {
    auto it = body->find(relay_protocol::kNameplateMember);
    if (it != body->end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return make_error("relay returned no nameplate");
}

}  // namespace kiv
