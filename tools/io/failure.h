#pragma once

// The lines every subcommand prints when a run fails or its command line is
// unusable.
#include <string>
#include <string_view>

// Prints "morvane-tool COMMAND: MESSAGE" on standard error; returns EXIT_FAILURE_RUNTIME.
[[gnu::format(printf, 2, 3)]] int report_failure(std::string_view command, const char* format, ...);

// Prints "morvane-tool COMMAND: MESSAGE" and the hint to ask for help on
// standard error; returns EXIT_USAGE so that callers can return it.
int usage_error(std::string_view command, const std::string& message);

// Prints "morvane-tool COMMAND: MESSAGE" alone for a command line that is
// well formed but refused by what it finds (a resume that does not match
// its state, an output another run holds): the help would not mend it.
// Returns EXIT_USAGE.
int refusal(std::string_view command, const std::string& message);
