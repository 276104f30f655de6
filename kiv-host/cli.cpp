/*
 * Turns the argument vector into one Command variant, or into an exit status when there is nothing
 * to run. Parser registers the subcommands and binds their options to its own fields.
 * parse_command_line builds a fresh Parser, lets cli::parse fill those fields, then copies the
 * ones belonging to the subcommand that was given into its argument struct.
 */
#include "cli.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/command_line.hpp"
#include "base/utf8.hpp"

namespace kiv::host {
namespace {

// The options write into these fields by reference, so the object must stay in place from
// construction until the results are read. `common` has to be declared first, because the
// initializers of the subcommand pointers already use it.
struct Parser {
  cli::Parser common{"kiv-host", "Expose this machine's browser to paired kiv clients via a relay", "0.1.0"};
  CLI::App* pair = cli::add_command(common, "pair", "Create a pairing code and wait for a client to use it");
  CLI::App* run = cli::add_command(common, "run", "Launch the browser and serve all paired clients");
  CLI::App* peers = cli::add_command(common, "peers", "List paired clients");
  CLI::App* unpair = cli::add_command(common, "unpair", "Forget a paired client");

  cli::PairOptions pair_options;
  std::string run_browser, run_profile, run_proxy;
  bool run_headless = false;
  bool run_isolate = false;
  // Starts at the limit struct's own default, 8, so an omitted option and the help text agree with
  // it.
  std::size_t run_max_browsers = ClientBrowserLimits{}.max_running;
  std::int64_t run_grace_ms = ClientBrowserLimits{}.grace.count();
  UnpairArgs unpair_args;

  Parser() {
    cli::add_pair_options(pair, pair_options, "client");
    run->add_option("--browser", run_browser, "Browser executable (default: auto-detect Chrome, then Edge)")
        ->option_text("BROWSER");
    run->add_flag("--headless", run_headless);
    run->add_option("--profile", run_profile, "Browser profile directory (default: <data dir>/profile)")
        ->option_text("PROFILE");
    cli::add_proxy_option(run, run_proxy);
    // excludes() looks its argument up by name, so --profile must already be registered on `run`.
    // The returned pointer lets the options below require this flag.
    auto* isolate = run->add_flag("--isolate-clients", run_isolate,
                                  "A browser of its own for each client, profile in <data dir>/profiles/")
                        ->excludes("--profile");
    // The help text is built before parsing, while the variable still holds its default, so it
    // reads "default 8".
    run->add_option("--max-browsers", run_max_browsers,
                    "With --isolate-clients: most browsers running at once (default " +
                        std::to_string(run_max_browsers) + ")")
        ->option_text("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000}))
        ->needs(isolate);
    // How long a client's browser outlives its session; tests shorten it.
    run->add_option("--test-client-grace-ms", run_grace_ms)
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}))
        ->needs(isolate)
        ->group("");
    unpair->add_option("NAME", unpair_args.name)->required();
    // The option texts above are fixed; what they leave unsaid is said here.
    pair->footer("NAME defaults to this machine's host name. On a terminal, the command to type on the client "
                 "follows the code.");
    run->footer("--headless runs the browser without a window (a server without a display).\n"
                "Clients are served until interrupted (Ctrl+C).");
    unpair->footer("NAME is a client's name as `kiv-host peers` lists it.");
    cli::add_help_command(common);
  }
};

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Parser p;
  // Paths (--browser, --profile) are passed on as they are; the rest is text.
  if (auto status = cli::parse(p.common, argc, argv,
                               {&p.pair_options.relay, &p.pair_options.name, &p.pair_options.proxy, &p.run_proxy,
                                &p.unpair_args.name}))
    return {std::nullopt, false, *status};
  if (p.pair->parsed()) {
    PairArgs a{p.pair_options.relay, p.pair_options.name, cli::if_given(p.pair, "--proxy", p.pair_options.proxy)};
    // The flag records whether --name was typed, which the name's value alone would not show.
    return {Command{std::move(a)}, p.pair->count("--name") > 0, 0};
  }
  if (p.run->parsed()) {
    RunArgs a;
    if (auto browser = cli::if_given(p.run, "--browser", p.run_browser)) a.browser = utf8::to_path(*browser);
    a.headless = p.run_headless;
    if (auto profile = cli::if_given(p.run, "--profile", p.run_profile)) a.profile = utf8::to_path(*profile);
    a.proxy = cli::if_given(p.run, "--proxy", p.run_proxy);
    a.isolate_clients = p.run_isolate;
    // Copied even without --isolate-clients; both limits then hold their defaults, 8 browsers and
    // 60000 ms, since neither option is accepted without that flag.
    a.limits.max_running = p.run_max_browsers;
    a.limits.grace = std::chrono::milliseconds(p.run_grace_ms);
    return {Command{std::move(a)}, false, 0};
  }
  if (p.peers->parsed()) return {Command{PeersArgs{}}, false, 0};
  if (p.unpair->parsed()) return {Command{p.unpair_args}, false, 0};
  // Reached when parsing succeeded but no subcommand was named.
  return {std::nullopt, false, cli::usage_error("a command is required")};
}

}  // namespace kiv::host
