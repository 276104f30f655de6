/*
 * Turns argv into one of the four command structs, or into an exit status when there is nothing to
 * run. A Parser declares the commands and binds their options to its own fields;
 * parse_command_line lets cli::parse fill those fields, then asks each command in turn whether it
 * was parsed and moves or copies the matching fields into the result. Only the pairing code is
 * checked further here. A listen address, for example, passes through as text and is resolved when
 * connect prepares to serve.
 */
#include "cli.hpp"

#include "base/command_line.hpp"
#include "base/utf8.hpp"
#include "kiv-client/pairing_code.hpp"

namespace kiv::client {
namespace {

// CLI11 keeps references to the bound fields, so a Parser must stay in place from construction
// until the results are read. `common` comes first because the initialisers of the command
// pointers use it.
struct Parser {
  cli::Parser common{"kiv-client", "Reach a paired machine's browser through a relay as a local DevTools endpoint",
                     "0.1.0"};
  CLI::App* pair = cli::add_command(common, "pair", "Pair with a host using the code it shows");
  CLI::App* hosts = cli::add_command(common, "hosts", "List paired hosts");
  CLI::App* unpair = cli::add_command(common, "unpair", "Forget a paired host");
  CLI::App* connect =
      cli::add_command(common, "connect", "Serve a paired host's browser as a local DevTools endpoint");

  cli::PairOptions pair_options;
  std::vector<std::string> pair_code;
  bool hosts_json = false;
  UnpairArgs unpair_args;
  ConnectArgs connect_args;
  std::string connect_host, connect_proxy;

  Parser() {
    cli::add_pair_options(pair, pair_options, "host");
    // get_option throws for an unknown option, so add_pair_options must have run before this.
    pair->get_option("--name")->description("Name this device announces to the host (default: this machine's host name)");
    // For tests only: a name with control characters, as another program
    // could announce it, to show how the host stores and prints it.
    pair->add_option("--test-raw-name", pair_options.name)->group("");
    // A vector, because a code typed with spaces and no quotes reaches argv as several arguments.
    pair->add_option("CODE", pair_code,
                     "Pairing code shown by the host, e.g. " + std::string(kExampleCode) +
                         " (spaces may stand for the hyphens)")
        ->required();
    hosts->add_flag("--json", hosts_json, "One JSON array for scripts");
    unpair->add_option("NAME", unpair_args.name, "Name of the host, as `kiv-client hosts` lists it")->required();
    connect->add_option("HOST", connect_host, "Name of the paired host (default: the only one)");
    connect->add_option("--listen", connect_args.listen,
                        "Local address to serve DevTools on (default: 127.0.0.1:9222; PORT or :PORT alone means "
                        "127.0.0.1)")
        ->option_text("ADDR:PORT");
    cli::add_proxy_option(connect, connect_proxy);
    connect->add_flag("--allow-remote", connect_args.allow_remote, "Allow a listen address other than loopback");
    cli::add_help_command(common);
  }
};

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Parser p;
  if (auto status = cli::parse(p.common, argc, argv,
                               {&p.pair_options.relay, &p.pair_options.name, &p.pair_options.proxy,
                                &p.unpair_args.name, &p.connect_host, &p.connect_args.listen, &p.connect_proxy}))
    return {std::nullopt, false, *status};
  if (p.pair->parsed()) {
    // The pairing code is a secret, so its bad bytes are not echoed.
    for (const auto& piece : p.pair_code)
      if (!utf8::valid(piece)) return {std::nullopt, false, cli::usage_error("invalid UTF-8 in the pairing code")};
    auto code = normalise_code(p.pair_code);
    if (!code) return {std::nullopt, false, cli::usage_error(code.error().chain())};
    PairArgs a{p.pair_options.relay, p.pair_options.name, cli::if_given(p.pair, "--proxy", p.pair_options.proxy),
               std::move(*code)};
    // The flag tells whether the name came from the command line; either option counts, as both
    // write the same field.
    return {Command{std::move(a)}, p.pair->count("--name") + p.pair->count("--test-raw-name") > 0, 0};
  }
  if (p.hosts->parsed()) return {Command{HostsArgs{p.hosts_json}}, false, 0};
  if (p.unpair->parsed()) return {Command{p.unpair_args}, false, 0};
  if (p.connect->parsed()) {
    ConnectArgs a = p.connect_args;
    // A plain string cannot tell an omitted option from an empty one, so the optional fields are
    // filled here, while listen and allow_remote were bound directly and come with the copy.
    a.host = cli::if_given(p.connect, "HOST", p.connect_host);
    a.proxy = cli::if_given(p.connect, "--proxy", p.connect_proxy);
    return {Command{std::move(a)}, false, 0};
  }
  return {std::nullopt, false, cli::usage_error("a command is required")};
}

}  // namespace kiv::client
