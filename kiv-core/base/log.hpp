#pragma once
// Diagnostic logging: records with a level, a target ("kiv_host::session") and
// structured fields (peer=…, stream=…), one line each on standard error.
// The filter comes from KIV_LOG: comma-separated directives, each a level
// ("debug") or target=level ("kiv_core::ws=trace"); default "info".

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string key;
  std::string value;
};

// Where a record comes from: a target plus structured fields.
struct Scope {
  Scope(std::string_view t) : target(t) {}
  Scope(const char* t) : target(t) {}
  template <class V>
  Scope with(std::string key, const V& value) const {
    Scope s = *this;
    s.fields.push_back({std::move(key), fmt::format("{}", value)});
    return s;
  }
  std::string target;
  std::vector<Field> fields;
};

struct Filter {
  Level base = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // longest match wins
  Level level_for(std::string_view target) const;
};

// Parses a directive list; unreadable directives are skipped.
Filter parse_filter(std::string_view directives);

// Reads KIV_LOG (unset or not valid UTF-8 → "info") and decides colour once,
// from whether standard error is a terminal.
void init();
// For tests: replace the filter and send lines to a callback instead of stderr.
void set_filter(Filter f);
void set_sink_for_tests(void (*sink)(std::string_view line));

bool enabled(Level level, std::string_view target);
void emit(Level level, const Scope& scope, std::string_view message);

template <class... A>
void write(Level level, const Scope& scope, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, scope.target)) return;
  emit(level, scope, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(const Scope& s, fmt::format_string<A...> f, A&&... a) { write(Level::error, s, f, std::forward<A>(a)...); }
template <class... A>
void warn(const Scope& s, fmt::format_string<A...> f, A&&... a) { write(Level::warn, s, f, std::forward<A>(a)...); }
template <class... A>
void info(const Scope& s, fmt::format_string<A...> f, A&&... a) { write(Level::info, s, f, std::forward<A>(a)...); }
template <class... A>
void debug(const Scope& s, fmt::format_string<A...> f, A&&... a) { write(Level::debug, s, f, std::forward<A>(a)...); }
template <class... A>
void trace(const Scope& s, fmt::format_string<A...> f, A&&... a) { write(Level::trace, s, f, std::forward<A>(a)...); }

}  // namespace kiv::log
