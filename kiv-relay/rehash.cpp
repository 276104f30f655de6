/*
 * Turns the text of the time setting into milliseconds, and times a channel connection that waits
 * without its partner. A parsed zero keeps the timer from being set. When the time is up, the
 * registry is asked first, and only its yes leads to the count, the log line and the close.
 */
#include "rehash.hpp"

#include <charconv>
#include <memory>

#include "forward.hpp"
#include "net/relay_protocol.hpp"
#include "server.hpp"

namespace kiv::relay {

Result<std::chrono::milliseconds> parse_rehash_after(std::string_view text) {
  using std::chrono::milliseconds;
  if (text == "off" || text == "0") return milliseconds(0);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Whatever follows the digits is the unit: "90s" leaves "s", while "1.5h" leaves ".5h", which
  // matches none and is refused.
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t seconds_per_unit = 0;
  if (unit.empty() || unit == "s") seconds_per_unit = 1;
  else if (unit == "m") seconds_per_unit = 60;
  else if (unit == "h") seconds_per_unit = 3600;
  // A day at most: a waiter left alone longer than that has long been lost.
  constexpr std::uint64_t kMaxSeconds = 24 * 3600;
  const std::uint64_t min_seconds = std::chrono::seconds(kMinRehashAfter).count();
  // Dividing the limit keeps the product from overflowing: for hours it is 86400 / 3600 = 24, so
  // 25h fails before it is multiplied. The zero test must stay ahead of the division.
  if (ec != std::errc() || end == text.data() || seconds_per_unit == 0 || value > kMaxSeconds / seconds_per_unit ||
      value * seconds_per_unit < min_seconds)
    return make_error("not a duration from 1m to 24h such as 90s, 5m or 1h, nor off: {}", text);
  return milliseconds(std::chrono::seconds(value * seconds_per_unit));
}

void watch_lone_waiter(Server& s, const ConnPtr& c, const log::Scope& scope) {
  const auto after = s.config.rehash_after;
  if (after <= std::chrono::milliseconds(0) || c->kind != Kind::channel) return;
  c->alone_timer.expires_after(after);
  // Holds the connection weakly: one that ends earlier is freed at once, and
  // freeing it cancels the wait.
  c->alone_timer.async_wait([&s, weak = std::weak_ptr<Conn>(c), scope](boost::system::error_code ec) {
    if (ec) return;
    ConnPtr conn = weak.lock();
    // On a false answer the connection stays open and uncounted.
    if (!conn || !evict_if_alone(s.registry, conn)) return;
    s.metrics.rehashed.fetch_add(1, std::memory_order_relaxed);
    log::debug(scope, "waited alone for {} ms; closed so that it reconnects", s.config.rehash_after.count());
    close_once(conn, close_with(relay_protocol::kCloseNormal, "waited alone too long, reconnect"));
  });
}

}  // namespace kiv::relay
