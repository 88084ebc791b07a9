#pragma once

// The line every subcommand prints when a run fails.
#include <string_view>

// Prints "morvane-tool COMMAND: MESSAGE" on standard error; returns EXIT_FAILURE_RUNTIME.
[[gnu::format(printf, 2, 3)]] int report_failure(std::string_view command, const char* format, ...);
