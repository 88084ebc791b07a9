#pragma once

// The command line of one subcommand: options by name, each a flag or an
// option with one value (in the next argument, or after '=' as in
// "--out=FILE"), and positional arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exit_codes.h"
#include "formats/number_text.h"
#include "io/failure.h"

struct KnownOption {
  std::string_view name;  // "--out"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::pair<std::string_view, std::string_view>> values;  // options with values, in order
  std::vector<std::string_view> flags;
  std::vector<std::string_view> positionals;

  bool has(std::string_view name) const;
  std::optional<std::string_view> value(std::string_view name) const;  // the last one given
};

enum class ParseOutcome { run, help, usage_error };

// Parses `args` (the arguments after the subcommand's name). "--help" and "-h"
// anywhere but as the value of an option ask for help. Prints the error line for an unknown option, a
// missing value or too many positionals on standard error.
ParseOutcome parse_args(std::string_view command, std::span<char* const> args, std::span<const KnownOption> known,
                        std::size_t max_positionals, ParsedArgs& parsed);

// parse_args for a subcommand's entry point: answers help itself (its text,
// then the line of its exit codes, COMMON_EXIT_CODES unless it ends in
// others). Returns the exit code when the command line ends the
// command (help, or a usage error), nothing when the command should run.
std::optional<int> parse_command(std::string_view command, std::span<char* const> args,
                                 std::span<const KnownOption> known, std::size_t max_positionals, void (*print_help)(),
                                 ParsedArgs& parsed, std::string_view exit_codes = COMMON_EXIT_CODES);

// Reads an option's value as a count or a real; on a bad value prints the usage
// error and leaves `ok` false. A missing option keeps `fallback`.
std::uint64_t count_option(std::string_view command, const ParsedArgs& parsed, std::string_view name,
                           std::uint64_t fallback, bool& ok);
double real_option(std::string_view command, const ParsedArgs& parsed, std::string_view name, double fallback,
                   bool& ok);

// The file argument of a subcommand: the option's value, or the usage error
// for a missing required option (then an empty view and `ok` false).
std::string_view required_option(std::string_view command, const ParsedArgs& parsed, std::string_view name, bool& ok);
