#include "cli.hpp"

#include "base/command_line.hpp"
#include "base/utf8.hpp"

namespace kiv::client {
namespace {

struct Parser {
  cli::Parser common{"kiv-client", "Reach a paired machine's browser through a relay as a local DevTools endpoint",
                     "0.1.0"};
  CLI::App* pair = cli::add_command(common, "pair", "Pair with a host using the code it shows");
  CLI::App* hosts = cli::add_command(common, "hosts", "List paired hosts");
  CLI::App* unpair = cli::add_command(common, "unpair", "Forget a paired host");
  CLI::App* connect =
      cli::add_command(common, "connect", "Serve a paired host's browser as a local DevTools endpoint");

  cli::PairOptions pair_options;
  std::string pair_code;
  UnpairArgs unpair_args;
  ConnectArgs connect_args;
  std::string connect_host, connect_proxy;

  Parser() {
    cli::add_pair_options(pair, pair_options, "host");
    pair->add_option("CODE", pair_code, "Pairing code shown by the host")->required();
    unpair->add_option("NAME", unpair_args.name)->required();
    connect->add_option("HOST", connect_host, "Paired host (default: the only one)");
    connect->add_option("--listen", connect_args.listen, "Local address to serve DevTools on")
        ->option_text("ADDR:PORT")
        ->default_str("127.0.0.1:9222");
    cli::add_proxy_option(connect, connect_proxy);
    connect->add_flag("--allow-remote", connect_args.allow_remote, "Allow a listen address other than loopback")
        ->disable_flag_override();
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
  // The pairing code is a secret, so its bad bytes are not echoed.
  if (!utf8::valid(p.pair_code)) return {std::nullopt, false, cli::usage_error("invalid UTF-8 in the pairing code")};
  if (p.pair->parsed()) {
    PairArgs a{p.pair_options.relay, p.pair_options.name, cli::if_given(p.pair, "--proxy", p.pair_options.proxy),
               p.pair_code};
    return {Command{std::move(a)}, p.pair->count("--name") > 0, 0};
  }
  if (p.hosts->parsed()) return {Command{HostsArgs{}}, false, 0};
  if (p.unpair->parsed()) return {Command{p.unpair_args}, false, 0};
  if (p.connect->parsed()) {
    ConnectArgs a = p.connect_args;
    a.host = cli::if_given(p.connect, "HOST", p.connect_host);
    a.proxy = cli::if_given(p.connect, "--proxy", p.connect_proxy);
    return {Command{std::move(a)}, false, 0};
  }
  return {std::nullopt, false, cli::usage_error("a command is required")};
}

}  // namespace kiv::client
