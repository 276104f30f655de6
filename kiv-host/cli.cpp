#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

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
    app.require_subcommand(1);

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
    unpair->add_option("name", unpair_args.name)->option_text("NAME")->required();

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topics)->option_text("COMMAND");

    // Long options only, given as "--opt value" or "--opt=value".
    for (auto* sub : {pair, run, peers, unpair}) sub->allow_windows_style_options(false);
  }
};

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Parser p;
  if (argc <= 1) {
    std::cerr << p.app.help();
    return {std::nullopt, false, 2};
  }
  try {
    p.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << p.app.help();
    return {std::nullopt, false, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {std::nullopt, false, 0};
  } catch (const CLI::ParseError& e) {
    // Help requested on a subcommand surfaces as CallForHelp too, but CLI11
    // needs the app to format it, so route everything through exit().
    int code = p.app.exit(e, std::cout, std::cerr);
    return {std::nullopt, false, code == 0 ? 0 : 2};
  }

  if (p.help->parsed()) {
    CLI::App* target = &p.app;
    for (const auto& topic : p.help_topics) {
      try {
        target = target->get_subcommand(topic);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << topic << "'\n";
        return {std::nullopt, false, 2};
      }
    }
    std::cout << target->help();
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
  return {Command{p.unpair_args}, false, 0};
}

}  // namespace kiv::host
