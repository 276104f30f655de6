#include "base/log.hpp"

#include "base/utf8.hpp"

#include <fmt/chrono.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <memory>
#include <optional>

namespace kiv::log {
namespace {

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
std::atomic<bool> g_colour{false};
std::atomic<void (*)(std::string_view)> g_test_sink{nullptr};

spdlog::logger& stderr_logger() {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("kiv", sink);
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    default: return "";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = base;
  for (const auto& [prefix, l] : targets) {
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
    if (l && valid_target(target)) f.targets.emplace_back(std::string(target), *l);
  }
  return f;
}

void init() {
  const char* v = std::getenv("KIV_LOG");
  Filter f = (v && utf8::valid(v)) ? parse_filter(v) : Filter{};
  std::atomic_store(&g_filter, std::shared_ptr<const Filter>(std::make_shared<Filter>(std::move(f))));
  g_colour = isatty(STDERR_FILENO) == 1;
}

void set_filter(Filter f) {
  std::atomic_store(&g_filter, std::shared_ptr<const Filter>(std::make_shared<Filter>(std::move(f))));
}

void set_sink_for_tests(void (*sink)(std::string_view)) { g_test_sink = sink; }

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  auto f = std::atomic_load(&g_filter);
  return static_cast<int>(level) <= static_cast<int>(f->level_for(target));
}

void emit(Level level, const Scope& scope, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  bool colour = g_colour.load();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z ", secs, micros);
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += scope.target;
  line += ": ";
  line += message;
  for (const auto& field : scope.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += field.value;
  }
  if (auto sink = g_test_sink.load()) {
    sink(line);
    return;
  }
  stderr_logger().info("{}", line);
}

}  // namespace kiv::log
