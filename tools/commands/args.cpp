/*
 * Turns a subcommand's arguments into flags, option values and positionals, then converts single
 * values on request. parse_command wraps parse_args and turns its outcome into an exit code or a
 * go-ahead; the subcommand then asks ParsedArgs or the typed readers for what it needs. The parsed
 * views point into the argument strings and the table of known options, so both must outlive the
 * ParsedArgs. The typed readers share an `ok` flag that the caller starts as true and checks after
 * the last of them.
 */
#include "commands/args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool ParsedArgs::has(std::string_view name) const {
  for (std::string_view flag : flags) {
    if (flag == name) return true;
  }
  return value(name).has_value();
}

// Scans to the end instead of stopping at the first match, so with "--out a --out b" the answer is
// "b".
std::optional<std::string_view> ParsedArgs::value(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [option, text] : values) {
    if (option == name) found = text;
  }
  return found;
}

std::optional<int> parse_command(std::string_view command, std::span<char* const> args,
                                 std::span<const KnownOption> known, std::size_t max_positionals, void (*print_help)(),
                                 ParsedArgs& parsed, std::string_view exit_codes) {
  switch (parse_args(command, args, known, max_positionals, parsed)) {
    case ParseOutcome::help:
      print_help();
      std::printf("\n%.*s\n", static_cast<int>(exit_codes.size()), exit_codes.data());
      return EXIT_OK;
    case ParseOutcome::usage_error:
      return EXIT_USAGE;
    case ParseOutcome::run:
      break;
  }
  return std::nullopt;
}

ParseOutcome parse_args(std::string_view command, std::span<char* const> args, std::span<const KnownOption> known,
                        std::size_t max_positionals, ParsedArgs& parsed) {
  // Help first, wherever it is asked for, but not when "-h" or "--help" is
  // the value of an option ("--out -h" names a file).
  for (std::size_t n = 0; n < args.size(); ++n) {
    // This pass reports no errors, so "--bogus --help" still shows the help.
    const std::string_view text(args[n]);
    if (text == "--help" || text == "-h") return ParseOutcome::help;
    for (const KnownOption& option : known) {
      // Steps over the option's value. The "--out=-h" form needs no step, as the whole argument
      // equals neither "-h" nor a known name.
      if (option.takes_value && option.name == text) ++n;
    }
  }
  for (std::size_t n = 0; n < args.size(); ++n) {
    const std::string_view text(args[n]);
    // A lone "-" falls through to the positionals, where a subcommand can take it as standard
    // input.
    if (text.size() > 1 && text[0] == '-') {
      // "--name=value" is "--name value" in one argument.
      const std::size_t equals = text.starts_with("--") ? text.find('=') : std::string_view::npos;
      // Without '=' the position is npos and substr keeps the whole text. Only the first '='
      // splits: "--title=a=b" gives the value "a=b".
      const std::string_view name = text.substr(0, equals);
      const KnownOption* option = nullptr;
      for (const KnownOption& candidate : known) {
        if (candidate.name == name) option = &candidate;
      }
      if (option == nullptr) {
        usage_error(command, "unknown option '" + std::string(name) + "'");
        return ParseOutcome::usage_error;
      }
      if (!option->takes_value) {
        if (equals != std::string_view::npos) {
          usage_error(command, "option '" + std::string(name) + "' takes no value");
          return ParseOutcome::usage_error;
        }
        parsed.flags.push_back(option->name);
        continue;
      }
      if (equals != std::string_view::npos) {
        parsed.values.emplace_back(option->name, text.substr(equals + 1));
        continue;
      }
      if (n + 1 >= args.size()) {
        usage_error(command, "option '" + std::string(text) + "' needs a value");
        return ParseOutcome::usage_error;
      }
      // The next argument is taken as it stands, even if it starts with '-', which matches how the
      // help pass skips it.
      parsed.values.emplace_back(option->name, std::string_view(args[++n]));
      continue;
    }
    if (parsed.positionals.size() >= max_positionals) {
      usage_error(command, "unexpected argument '" + std::string(text) + "'");
      return ParseOutcome::usage_error;
    }
    parsed.positionals.push_back(text);
  }
  return ParseOutcome::run;
}

std::uint64_t count_option(std::string_view command, const ParsedArgs& parsed, std::string_view name,
                           std::uint64_t fallback, bool& ok) {
  const auto text = parsed.value(name);
  // Once `ok` is false later readers return their fallback silently, so a chain of calls prints
  // one error, not several.
  if (!text || !ok) return fallback;
  const auto value = to_count(*text);
  if (!value) {
    usage_error(command, std::string(name) + " needs a whole number, not '" + std::string(*text) + "'");
    ok = false;
    return fallback;
  }
  return *value;
}

double real_option(std::string_view command, const ParsedArgs& parsed, std::string_view name, double fallback,
                   bool& ok) {
  const auto text = parsed.value(name);
  if (!text || !ok) return fallback;
  const auto value = to_real(*text);
  if (!value) {
    usage_error(command, std::string(name) + " needs a number, not '" + std::string(*text) + "'");
    ok = false;
    return fallback;
  }
  return *value;
}

std::string_view required_option(std::string_view command, const ParsedArgs& parsed, std::string_view name, bool& ok) {
  const auto text = parsed.value(name);
  if (!text) {
    // Prints only if no earlier reader has failed, but clears `ok` in either case.
    if (ok) usage_error(command, std::string(name) + " is required");
    ok = false;
    return {};
  }
  return *text;
}
