/*
 * Writes log records as single lines to standard error, or to a callback that tests install. A
 * filter, read from the environment by init() or given to set_filter(), holds a base level and
 * levels for named targets; enabled() looks a target up in it. emit() does not consult the filter:
 * it joins target, message and fields into one text, makes it printable and hands it to one of two
 * spdlog loggers. Both use the same line format and differ in their sink alone. The filter is
 * swapped as a whole, so a reader keeps the one it loaded.
 */
#include "base/log.hpp"

#include "base/console_output.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <cctype>
#include <memory>
#include <optional>

namespace kiv::log {
namespace {

// Ignores ASCII case, so WARNING and warn mean the same. An unknown word gives nullopt rather than
// a default, which lets parse_filter() try it as a target name.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "off") return Level::off;
  if (l == "error") return Level::error;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "info") return Level::info;
  if (l == "debug") return Level::debug;
  if (l == "trace") return Level::trace;
  return std::nullopt;
}

// The result is a view into the same text, so it lives no longer than that text does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// The filter is set once at start-up (and by tests before they log); readers
// only ever see a fully built object.
std::shared_ptr<const Filter> g_filter = std::make_shared<Filter>();
// Null means standard error. Atomic because emit() and the test sink read it on whichever thread
// logs.
std::atomic<void (*)(std::string_view)> g_test_sink{nullptr};

// The levels are mapped by name because the numbers do not carry over: spdlog counts from trace up
// to off, while enabled() needs higher numbers for more detail.
spdlog::level::level_enum spdlog_level(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    default: return spdlog::level::off;
  }
}

// The level as the records show it: upper case, right-aligned to five.
struct LevelFlag : spdlog::custom_flag_formatter {
  // The padding is part of the names, so each one is five characters wide and the text after it
  // lines up.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: name = "TRACE"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones custom flags along with their formatter; this one has no state, so a new object
  // will do.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// UTC time to the microsecond, the level (coloured on a terminal), then
// "target: message fields".
std::unique_ptr<spdlog::formatter> line_formatter() {
  // The line ending is fixed because spdlog's default differs by platform, and TestSink strips
  // exactly one newline character.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  // The flag has to be registered before the pattern is set, since set_pattern() compiles the
  // pattern with the flags known at that moment. %^ and %$ mark the range that StderrSink colours.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

// Hands each formatted line (without its newline) to the test callback.
struct TestSink : spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Loaded once, so a callback removed meanwhile cannot turn into a null call. The text lies in
    // a local buffer: the callback must copy what it wants to keep.
    if (auto sink = g_test_sink.load()) sink(text);
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  sink->set_formatter(line_formatter());
  auto logger = std::make_shared<spdlog::logger>("kiv", std::move(sink));
  // Left at spdlog's default of info, the logger would drop debug and trace records that the
  // filter had let through.
  logger->set_level(spdlog::level::trace);  // the filter decides beforehand
  return logger;
}

// Each record in one write to standard error (a Windows console gets it as
// wide text), the level in its colour when standard error shows colour.
struct StderrSink : spdlog::sinks::base_sink<std::mutex> {
  explicit StderrSink(bool colour) : colour(colour) {}
  bool colour;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The formatter stores the range in the message while it formats. Clearing it first keeps an
    // old range from being used, and it can be read only after format().
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    if (!colour || msg.color_range_end <= msg.color_range_start) {
      platform::write_standard(platform::StdStream::err, text);
      return;
    }
    std::string coloured;
    // The colour code takes five bytes and the reset three, so 16 leaves room. The timestamp and
    // its space fill 28 characters, which puts the level at 28 to 33.
    coloured.reserve(text.size() + 16);
    coloured += text.substr(0, msg.color_range_start);
    coloured += level_colour(msg.level);
    coloured += text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start);
    coloured += "\033[m";
    coloured += text.substr(msg.color_range_end);
    platform::write_standard(platform::StdStream::err, coloured);
  }
  void flush_() override {}
  static std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::err: return "\033[31m";    // red
      case spdlog::level::warn: return "\033[33m";   // yellow
      case spdlog::level::info: return "\033[32m";   // green
      case spdlog::level::debug: return "\033[34m";  // blue
      default: return "\033[35m";                    // magenta
    }
  }
};

spdlog::logger& stderr_logger() {
  // Built at the first call and kept, so the colour choice made then holds for the rest of the
  // process.
  static auto logger = make_logger(std::make_shared<StderrSink>(platform::stderr_shows_colour()));
  return *logger;
}

spdlog::logger& test_logger() {
  static auto logger = make_logger(std::make_shared<TestSink>());
  return *logger;
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = base;
  for (const auto& [prefix, l] : targets) {
    // A prefix must end at a `::` boundary: net matches net and net::ws, but not network. The
    // longest match wins, and of two equally long ones the later, because of the >= below.
    bool matches = target.starts_with(prefix) &&
                   (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

Filter parse_filter(std::string_view directives) {
  // Directives that make no sense are skipped without an error. "info, net=debug, ui" sets the
  // base to info, net to debug and ui to trace; of several bare levels the last one counts.
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto directive = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(directive)) f.base = *l;
      else if (valid_target(directive)) f.targets.emplace_back(std::string(directive), Level::trace);
      continue;
    }
    auto target = trim(directive.substr(0, eq));
    auto l = parse_level(trim(directive.substr(eq + 1)));
    // An unknown level drops the whole directive: net=loud leaves net at the base level.
    if (l && valid_target(target)) f.targets.emplace_back(std::string(target), *l);
  }
  return f;
}

void init() {
  const auto v = platform::env_utf8("KIV_LOG");
  Filter f = v ? parse_filter(*v) : Filter{};
  std::atomic_store(&g_filter, std::shared_ptr<const Filter>(std::make_shared<Filter>(std::move(f))));
  (void)stderr_logger();  // decides colour once, at start-up
}

void set_filter(Filter f) {
  std::atomic_store(&g_filter, std::shared_ptr<const Filter>(std::make_shared<Filter>(std::move(f))));
}

void set_sink_for_tests(void (*sink)(std::string_view)) { g_test_sink = sink; }

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  // The loaded pointer keeps this filter alive during the lookup, even if set_filter() replaces it
  // meanwhile.
  auto f = std::atomic_load(&g_filter);
  return static_cast<int>(level) <= static_cast<int>(f->level_for(target));
}

void emit(Level level, const Scope& scope, std::string_view message) {
  std::string payload;
  // Space for the target, the separator and the message, with 16 bytes guessed per field; longer
  // fields just make the string grow.
  payload.reserve(scope.target.size() + 2 + message.size() + 16 * scope.fields.size());
  payload += scope.target;
  payload += ": ";
  payload += message;
  for (const auto& field : scope.fields) {
    payload += ' ';
    payload += field.key;
    payload += '=';
    payload += field.value;
  }
  // Messages and fields carry text from peers and the relay (names, close
  // reasons); a record stays one line and never drives the terminal.
  auto& logger = g_test_sink.load() ? test_logger() : stderr_logger();
  // The payload is passed as an argument, not as the format, so braces in it are printed as they
  // stand. It is made printable before the sink adds its colour codes, which therefore stay
  // intact.
  logger.log(spdlog_level(level), "{}", utf8::printable(payload));
}

}  // namespace kiv::log
