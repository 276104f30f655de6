#pragma once
// The command-line conventions both programs follow, on CLI11: long options
// only, -h/--help and -V/--version, at most one command plus a `help`
// command, help and version on standard output with status 0, usage errors on
// standard error as "error: …" and a hint, with status 2. Text values must be
// UTF-8: they end up in JSON files, URLs and messages.

#include <CLI/CLI.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kiv::cli {

// What every program's parser has. A program adds its commands, in the order
// help lists them, then the help command.
struct Parser {
  // `with_commands`: false for a program that takes options only (the relay):
  // it then runs without arguments, and `help` is its only command.
  Parser(const std::string& program, const std::string& description, const std::string& version,
         bool with_commands = true);
  CLI::App app;
  bool with_commands = true;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;
};

// A command with its own -h/--help.
CLI::App* add_command(Parser& parser, const std::string& name, const std::string& description);
// The help command, last in the list.
void add_help_command(Parser& parser);

// --relay, --name and --proxy, which both pair commands take. `other_side`
// names who hears the name ("client").
struct PairOptions {
  std::string relay, name, proxy;
};
void add_pair_options(CLI::App* pair, PairOptions& values, const std::string& other_side);
void add_proxy_option(CLI::App* command, std::string& value);
// Takes the password of every --proxy value off the command line that other
// local users can read (the parsed values are copies and keep it). Called
// once the command line is parsed; a password is safer in HTTPS_PROXY, which
// only this user can read.
void hide_proxy_passwords(int argc, char** argv);

// Checks for counts and durations that must be positive, and for names a
// person types, with messages that say what is expected.
CLI::Validator at_least_one();
CLI::Validator no_control_characters();

// `value` when `option` was on the command line: an empty value given still
// counts (an empty --proxy switches the environment's proxy off).
std::optional<std::string> if_given(CLI::App* command, const std::string& option, const std::string& value);

// Runs the parser. Returns the status to exit with when the program stops
// here (help, version, usage error, text that is not UTF-8 among `texts`),
// nothing when a command was parsed and its values are ready.
std::optional<int> parse(Parser& parser, int argc, const char* const* argv,
                         std::initializer_list<const std::string*> texts);

// Prints "error: " + message and the hint on standard error; returns 2.
int usage_error(const std::string& message);

}  // namespace kiv::cli
