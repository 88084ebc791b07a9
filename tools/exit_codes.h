#pragma once

// The exit codes of morvane-tool. Every command ends in 0, 1 or 2; train
// and the sweep verbs that run or rank trainings also end in 3, and each
// command's help names the codes that command ends in.
#include <string_view>

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_RUNTIME = 1;  // unreadable or invalid input, a failed write
inline constexpr int EXIT_USAGE = 2;            // unusable command line
inline constexpr int EXIT_UNFINISHED = 3;       // interrupted (state saved), or runs left unfinished

// The help's closing line for a command that ends in 0, 1 or 2 only.
inline constexpr std::string_view COMMON_EXIT_CODES =
    "Exit codes: 0 success, 1 unusable input or failed output, 2 unusable command line.";
