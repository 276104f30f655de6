/*
 * Checks that a directive string gives each target its level, and that a record reaches the sink
 * as a single escaped line. The two tests that log share the sink, the filter and g_last: each
 * installs capture and an "info" filter first, then logs and reads g_last, and finally removes the
 * sink.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

using namespace kiv::log;

TEST(LogFilterTest, Directives) {
  struct Case {
    const char* directives;
    const char* target;
    Level expect;
  } cases[] = {
      {"", "kiv_host", Level::info},
      {"debug", "kiv_host::session", Level::debug},
      {"warn,kiv_host::session=trace", "kiv_host::session", Level::trace},
      {"warn,kiv_host::session=trace", "kiv_host", Level::warn},
      {"kiv_host=debug,kiv_host::session=error", "kiv_host::session", Level::error},
      {"kiv_host=debug", "kiv_hostile", Level::info},  // prefix must end at a path boundary
      {"bogus=level,=x,,debug", "kiv_core::ws", Level::debug},  // unreadable directives skipped
      {"off", "kiv_host", Level::off},
  };
  // A directive naming a target beats the bare level: with "warn,kiv_host::session=trace" the
  // session gets trace while kiv_host stays at warn. A target that nothing matches gets info.
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.directives).level_for(c.target), c.expect) << c.directives;
}

namespace {
std::string g_last;
// Copied, because the tests read the line after the logging call has returned.
void capture(std::string_view line) { g_last = std::string(line); }
}  // namespace

TEST(LogFilterTest, LineCarriesTargetMessageAndFields) {
  set_sink_for_tests(capture);
  set_filter(parse_filter("info"));
  info(Scope("kiv_host::session").with("peer", "work-pc"), "connected to relay, waiting for client");
  EXPECT_NE(g_last.find(" INFO kiv_host::session: connected to relay, waiting for client peer=work-pc"),
            std::string::npos)
      << g_last;
  // Without this the previous record would still be here and the check for a hidden one would
  // fail.
  g_last.clear();
  debug("kiv_host", "hidden");
  EXPECT_TRUE(g_last.empty());
  set_sink_for_tests(nullptr);
}

// Names and close reasons come from peers and the relay: a record stays one
// line and carries none of their control characters.
TEST(LogFilterTest, UntrustedTextIsEscaped) {
  set_sink_for_tests(capture);
  set_filter(parse_filter("info"));
  info(Scope("kiv_host::session").with("peer", "evil\n\x1b[2J"), "relay session ended: {}",
       "relay closed connection: code 4000 (bye\r\n\xc2\x9b)");
  EXPECT_NE(g_last.find("relay session ended: relay closed connection: code 4000 (bye\\r\\n\\u{9b}) "
                        "peer=evil\\n\\u{1b}[2J"),
            std::string::npos)
      << g_last;
  // Searches the whole line, so a raw control character outside the text matched above fails too.
  EXPECT_EQ(g_last.find_first_of("\n\r\x1b"), std::string::npos) << g_last;
  set_sink_for_tests(nullptr);
}
