#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace kiv::host {
namespace {

constexpr const char* kDescription = "Expose this machine's browser to paired kiv clients via a relay";

struct Parser {
  CLI::App app{kDescription, "kiv-host"};
  CLI::App* pair = nullptr;
  CLI::App* run = nullptr;
  CLI::App* peers = nullptr;
  CLI::App* unpair = nullptr;
  CLI::App* help = nullptr;

  PairArgs pair_args;
  std::string pair_name;
  std::string pair_proxy;
  std::string run_browser, run_profile, run_proxy;
  bool run_headless = false;
  UnpairArgs unpair_args;
  std::vector<std::string> help_topics;

  Parser() {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "kiv-host 0.1.0", "Print version");
    // At most one command; a missing one is reported after parsing so that
    // an unknown word is not mistaken for it.
    app.require_subcommand(0, 1);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
      return "error: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    });

    pair = app.add_subcommand("pair", "Create a pairing code and wait for a client to use it");
    pair->set_help_flag("-h,--help", "Print help");
    pair->add_option("--relay", pair_args.relay, "Relay base URL, e.g. https://relay.example.com")
        ->option_text("RELAY")
        ->required();
    pair->add_option("--name", pair_name, "Name this device announces to the client")->option_text("NAME");
    pair->add_option("--proxy", pair_proxy, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")->option_text("PROXY");

    run = app.add_subcommand("run", "Launch the browser and serve all paired clients");
    run->set_help_flag("-h,--help", "Print help");
    run->add_option("--browser", run_browser, "Browser executable (default: auto-detect Chrome, then Edge)")
        ->option_text("BROWSER");
    run->add_flag("--headless", run_headless)->disable_flag_override();
    run->add_option("--profile", run_profile, "Browser profile directory (default: <data dir>/profile)")
        ->option_text("PROFILE");
    run->add_option("--proxy", run_proxy, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")->option_text("PROXY");

    peers = app.add_subcommand("peers", "List paired clients");
    peers->set_help_flag("-h,--help", "Print help");

    unpair = app.add_subcommand("unpair", "Forget a paired client");
    unpair->set_help_flag("-h,--help", "Print help");
    unpair->add_option("NAME", unpair_args.name)->required();

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topics);

    // Long options only, given as "--opt value" or "--opt=value".
    for (auto* sub : {pair, run, peers, unpair}) sub->allow_windows_style_options(false);
  }
};

// Top-level arguments are only -h/--help and -V/--version, which take no
// value, so the first argument not starting with "-" names the command. The
// parser would report an unknown one as a missing command; name it instead.
std::optional<std::string> unknown_command(int argc, const char* const* argv) {
  for (int k = 1; k < argc; ++k) {
    std::string_view a = argv[k];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) continue;
    for (const char* known : {"pair", "run", "peers", "unpair", "help"})
      if (a == known) return std::nullopt;
    return std::string(a);
  }
  return std::nullopt;
}

int usage_error(const std::string& message) {
  std::cerr << "error: " << message << "\nRun with --help for more information.\n";
  return 2;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Parser p;
  if (argc <= 1) {
    std::cerr << p.app.help();
    return {std::nullopt, false, 2};
  }
  if (auto bad = unknown_command(argc, argv))
    return {std::nullopt, false, usage_error("unrecognized subcommand " + strict_json::debug_quote(*bad))};
  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {std::nullopt, false, 0};
  } catch (const CLI::ParseError& e) {
    // Help (also a subcommand's) comes through here; App::exit formats it
    // for the subcommand that asked and prints it on stdout.
    int code = p.app.exit(e, std::cout, std::cerr);
    return {std::nullopt, false, code == 0 ? 0 : 2};
  }

  // Text values must be UTF-8: they end up in JSON files and messages.
  // Paths (--browser, --profile) are passed on as they are.
  for (const std::string* text : {&p.pair_args.relay, &p.pair_name, &p.pair_proxy, &p.run_proxy, &p.unpair_args.name})
    if (!utf8::valid(*text)) return {std::nullopt, false, usage_error("invalid UTF-8 in argument " + utf8::lossy(*text))};

  if (p.help->parsed()) {
    if (p.help_topics.empty()) {
      Parser fresh;  // this parser's help() would describe the help command itself
      std::cout << fresh.app.help();
      return {std::nullopt, false, 0};
    }
    CLI::App* target = &p.app;
    std::string prefix = "kiv-host";
    for (const auto& topic : p.help_topics) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : target->get_subcommands({})) {
        if (sub->get_name() == topic) next = sub;
      }
      if (!next) return {std::nullopt, false, usage_error("unrecognized subcommand " + strict_json::debug_quote(topic))};
      if (target != &p.app) prefix += " " + target->get_name();
      target = next;
    }
    std::cout << target->help(prefix);
    return {std::nullopt, false, 0};
  }
  if (p.pair->parsed()) {
    PairArgs a = p.pair_args;
    bool name_given = p.pair->count("--name") > 0;
    a.name = p.pair_name;
    if (p.pair->count("--proxy") > 0) a.proxy = p.pair_proxy;
    return {Command{std::move(a)}, name_given, 0};
  }
  if (p.run->parsed()) {
    RunArgs a;
    if (p.run->count("--browser") > 0) a.browser = p.run_browser;
    a.headless = p.run_headless;
    if (p.run->count("--profile") > 0) a.profile = p.run_profile;
    if (p.run->count("--proxy") > 0) a.proxy = p.run_proxy;
    return {Command{std::move(a)}, false, 0};
  }
  if (p.peers->parsed()) return {Command{PeersArgs{}}, false, 0};
  if (p.unpair->parsed()) return {Command{p.unpair_args}, false, 0};
  return {std::nullopt, false, usage_error("a command is required")};
}

}  // namespace kiv::host
