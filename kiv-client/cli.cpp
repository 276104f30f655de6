#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace kiv::client {
namespace {

constexpr const char* kDescription = "Reach a paired machine's browser through a relay as a local DevTools endpoint";
constexpr std::array<const char*, 5> kCommands = {"pair", "hosts", "unpair", "connect", "help"};

struct Parser {
  CLI::App app{kDescription, "kiv-client"};
  CLI::App* pair = nullptr;
  CLI::App* hosts = nullptr;
  CLI::App* unpair = nullptr;
  CLI::App* connect = nullptr;
  CLI::App* help = nullptr;

  PairArgs pair_args;
  std::string pair_name, pair_proxy;
  UnpairArgs unpair_args;
  ConnectArgs connect_args;
  std::string connect_host, connect_proxy;
  std::vector<std::string> help_topics;

  Parser() {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "kiv-client 0.1.0", "Print version");
    app.require_subcommand(0, 1);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
      return "error: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    });

    pair = app.add_subcommand("pair", "Pair with a host using the code it shows");
    pair->set_help_flag("-h,--help", "Print help");
    pair->add_option("--relay", pair_args.relay, "Relay base URL, e.g. https://relay.example.com")
        ->option_text("RELAY")
        ->required();
    pair->add_option("--name", pair_name, "Name this device announces to the host")->option_text("NAME");
    pair->add_option("--proxy", pair_proxy, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")->option_text("PROXY");
    pair->add_option("CODE", pair_args.code, "Pairing code shown by the host")->required();

    hosts = app.add_subcommand("hosts", "List paired hosts");
    hosts->set_help_flag("-h,--help", "Print help");

    unpair = app.add_subcommand("unpair", "Forget a paired host");
    unpair->set_help_flag("-h,--help", "Print help");
    unpair->add_option("NAME", unpair_args.name)->required();

    connect = app.add_subcommand("connect", "Serve a paired host's browser as a local DevTools endpoint");
    connect->set_help_flag("-h,--help", "Print help");
    connect->add_option("HOST", connect_host, "Paired host (default: the only one)");
    connect->add_option("--listen", connect_args.listen, "Local address to serve DevTools on")
        ->option_text("ADDR:PORT")
        ->default_str("127.0.0.1:9222");
    connect->add_option("--proxy", connect_proxy, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")->option_text("PROXY");
    connect->add_flag("--allow-remote", connect_args.allow_remote, "Allow a listen address other than loopback")
        ->disable_flag_override();

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topics);

    for (auto* sub : {pair, hosts, unpair, connect}) sub->allow_windows_style_options(false);
  }
};

// The first argument not starting with "-" names the command; name an
// unknown one instead of reporting a missing command.
std::optional<std::string> unknown_command(int argc, const char* const* argv) {
  for (int k = 1; k < argc; ++k) {
    std::string_view a = argv[k];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) continue;
    for (const char* known : kCommands)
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
    int code = p.app.exit(e, std::cout, std::cerr);
    return {std::nullopt, false, code == 0 ? 0 : 2};
  }

  // Text values end up in JSON files, URLs and messages: they must be UTF-8.
  // The pairing code is a secret, so its bad bytes are not echoed.
  for (const std::string* text : {&p.pair_args.relay, &p.pair_name, &p.pair_proxy, &p.unpair_args.name,
                                  &p.connect_host, &p.connect_args.listen, &p.connect_proxy})
    if (!utf8::valid(*text)) return {std::nullopt, false, usage_error("invalid UTF-8 in argument " + utf8::lossy(*text))};
  if (!utf8::valid(p.pair_args.code)) return {std::nullopt, false, usage_error("invalid UTF-8 in the pairing code")};

  if (p.help->parsed()) {
    if (p.help_topics.empty()) {
      Parser fresh;
      std::cout << fresh.app.help();
      return {std::nullopt, false, 0};
    }
    CLI::App* target = &p.app;
    std::string prefix = "kiv-client";
    for (const auto& topic : p.help_topics) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : target->get_subcommands({}))
        if (sub->get_name() == topic) next = sub;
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
  if (p.hosts->parsed()) return {Command{HostsArgs{}}, false, 0};
  if (p.unpair->parsed()) return {Command{p.unpair_args}, false, 0};
  if (p.connect->parsed()) {
    ConnectArgs a = p.connect_args;
    if (p.connect->count("HOST") > 0) a.host = p.connect_host;
    if (p.connect->count("--proxy") > 0) a.proxy = p.connect_proxy;
    return {Command{std::move(a)}, false, 0};
  }
  return {std::nullopt, false, usage_error("a command is required")};
}

}  // namespace kiv::client
