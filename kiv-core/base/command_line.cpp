#include "base/command_line.hpp"

#include <charconv>
#include <iostream>
#include <memory>
#include <string_view>

#include "base/json_strict.hpp"
#include "base/platform.hpp"
#include "base/url_password.hpp"
#include "base/utf8.hpp"

namespace kiv::cli {

namespace {

// Top-level arguments are only -h/--help and -V/--version, which take no
// value, so the first argument not starting with "-" names the command. The
// parser would report an unknown one as a missing command; name it instead.
std::optional<std::string> unknown_command(CLI::App& app, int argc, const char* const* argv) {
  for (int k = 1; k < argc; ++k) {
    std::string_view a = argv[k];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) continue;
    for (const CLI::App* known : app.get_subcommands({}))
      if (a == known->get_name()) return std::nullopt;
    return std::string(a);
  }
  return std::nullopt;
}

// A flag written with a value ("--headless=true", "--headless="): flags take
// none, and the parser would otherwise read some values as the flag's state.
// The name of the first such flag, as written.
std::optional<std::string> flag_with_value(const CLI::App& app, int argc, const char* const* argv) {
  auto is_flag = [&app](std::string_view name) {
    std::vector<const CLI::App*> apps{&app};
    for (const CLI::App* sub : app.get_subcommands({})) apps.push_back(sub);
    for (const CLI::App* a : apps)
      for (const CLI::Option* o : a->get_options())
        if (o->get_expected_max() == 0 && o->check_lname(std::string(name.substr(2)))) return true;
    return false;
  };
  for (int k = 1; k < argc; ++k) {
    std::string_view a = argv[k];
    if (a == "--") break;
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string_view::npos) continue;
    if (is_flag(a.substr(0, eq))) return std::string(a.substr(0, eq));
  }
  return std::nullopt;
}

// `help [COMMAND…]`: the help of the program or of the named command.
int answer_help(Parser& p) {
  if (p.help_topics.empty()) {
    // Straight from the formatter: App::help would describe the command that
    // was parsed, which is `help` itself.
    std::cout << p.app.get_formatter()->make_help(&p.app, p.app.get_name(), CLI::AppFormatMode::Normal);
    return 0;
  }
  CLI::App* target = &p.app;
  std::string prefix = p.app.get_name();
  for (const auto& topic : p.help_topics) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands({}))
      if (sub->get_name() == topic) next = sub;
    if (!next) return usage_error("unrecognized subcommand " + strict_json::debug_quote(topic));
    if (target != &p.app) prefix += " " + target->get_name();
    target = next;
  }
  std::cout << target->help(prefix);
  return 0;
}

// The standard help, with the options a command requires named in its usage
// line ("Usage: kiv-client pair --relay RELAY [OPTIONS] CODE"): bracketed
// under [OPTIONS] they would read as optional.
std::string help_text(const CLI::Formatter& base, const CLI::App* app, const std::string& name,
                      CLI::AppFormatMode mode) {
  std::string text = base.make_help(app, name, mode);
  std::string required;
  for (const CLI::Option* o : app->get_options(
           [](const CLI::Option* o) { return o->nonpositional() && o->get_required(); }))
    required += " " + o->get_name() + " " + o->get_option_text();
  const std::string marker = " [OPTIONS]";
  const auto usage = text.find("Usage:");
  if (required.empty() || usage == std::string::npos) return text;
  const auto at = text.find(marker, usage);
  if (at != std::string::npos && at < text.find('\n', usage)) text.insert(at, required);
  return text;
}

}  // namespace

Parser::Parser(const std::string& program, const std::string& description, const std::string& version,
               bool commands)
    : app(description, program), with_commands(commands) {
  auto base = std::make_shared<CLI::Formatter>();
  // Commands take the formatter over when they are added.
  app.formatter_fn([base](const CLI::App* a, std::string name, CLI::AppFormatMode mode) {
    return help_text(*base, a, name, mode);
  });
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", program + " " + version, "Print version");
  // At most one command; a missing one is reported after parsing so that
  // an unknown word is not mistaken for it.
  app.require_subcommand(0, 1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "error: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
}

CLI::App* add_command(Parser& parser, const std::string& name, const std::string& description) {
  CLI::App* command = parser.app.add_subcommand(name, description);
  command->set_help_flag("-h,--help", "Print help");
  // Long options only, given as "--opt value" or "--opt=value".
  command->allow_windows_style_options(false);
  return command;
}

void add_help_command(Parser& parser) {
  parser.help = parser.app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  parser.help->add_option("COMMAND", parser.help_topics);
}

void add_pair_options(CLI::App* pair, PairOptions& values, const std::string& other_side) {
  pair->add_option("--relay", values.relay, "Relay base URL, e.g. https://relay.example.com")
      ->option_text("RELAY")
      ->required();
  // The other side lists and prints the name; a tab would break its columns.
  pair->add_option("--name", values.name, "Name this device announces to the " + other_side)
      ->option_text("NAME")
      ->check(no_control_characters());
  add_proxy_option(pair, values.proxy);
}

void add_proxy_option(CLI::App* command, std::string& value) {
  command->add_option("--proxy", value, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")->option_text("PROXY");
}

void hide_proxy_passwords(int argc, char** argv) {
  constexpr std::string_view option = "--proxy";
  for (int k = 1; k < argc; ++k) {
    const std::string_view a = argv[k];
    if (a == "--") return;
    int index = k;
    std::size_t from = 0;
    if (a == option && k + 1 < argc) {
      index = ++k;
    } else if (a.starts_with(option) && a.substr(option.size()).starts_with('=')) {
      from = option.size() + 1;
    } else {
      continue;
    }
    // Read as the proxy setting reads it: without "://" it is host and port,
    // user information included, behind an implied "http://".
    std::string_view value = std::string_view(argv[index]).substr(from);
    const std::string_view implied = value.find("://") == std::string_view::npos ? "http://" : "";
    const auto password = url_password(std::string(implied) + std::string(value));
    if (password && password->size > 0)
      platform::hide_argument_text(argv, index, {from + password->offset - implied.size(), password->size});
  }
}

CLI::Validator at_least_one() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        unsigned long long value = 0;
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (ec == std::errc::result_out_of_range) return "too large";
        if (ec != std::errc() || ptr != end || value == 0) return "must be a whole number, 1 or more";
        return {};
      },
      "");
}

CLI::Validator no_control_characters() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (utf8::has_control(text)) return "must not contain tabs, line breaks or other control characters";
        return {};
      },
      "");
}

std::optional<std::string> if_given(CLI::App* command, const std::string& option, const std::string& value) {
  if (command->count(option) == 0) return std::nullopt;
  return value;
}

std::optional<int> parse(Parser& p, int argc, const char* const* argv,
                         std::initializer_list<const std::string*> texts) {
  if (p.with_commands && argc <= 1) {
    std::cerr << p.app.help();
    return 2;
  }
  if (auto bad = p.with_commands ? unknown_command(p.app, argc, argv) : std::nullopt)
    return usage_error("unrecognized subcommand " + strict_json::debug_quote(*bad));
  if (auto flag = flag_with_value(p.app, argc, argv)) return usage_error(*flag + " takes no value");
  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Help (also a command's) comes through here; App::exit formats it for
    // the command that asked and prints it on standard output.
    int code = p.app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }
  for (const std::string* text : texts)
    if (!utf8::valid(*text)) return usage_error("invalid UTF-8 in argument " + utf8::lossy(*text));
  if (p.help->parsed()) return answer_help(p);
  return std::nullopt;
}

int usage_error(const std::string& message) {
  std::cerr << "error: " << message << "\nRun with --help for more information.\n";
  return 2;
}

}  // namespace kiv::cli
