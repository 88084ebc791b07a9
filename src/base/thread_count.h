#pragma once

#include <optional>
#include <string_view>

#include "base/cpus.h"

// The one grammar of a thread count, for --threads and MORVANE_THREADS alike:
// a whole number from 1 to MAX_THREADS, or "auto" for auto_thread_count().
// Nothing for any other text.
std::optional<int> parse_thread_count(std::string_view text);

// What "auto" stands for: usable_cpus(), the CPUs this process may run on
// within its control group's quota (at most MAX_THREADS). That many threads
// start; how many of them compute, as a run goes, is the team's choice
// (adaptive_team.h), as it is for a fixed count.
int auto_thread_count();

// The training threads MORVANE_THREADS asks for: unset means 1; otherwise
// parse_thread_count's answer. 0 for any other value.
int thread_count_from(const char* value);

// The same for the process's own environment; on an invalid value, prints one
// line naming the variable and the value on standard error and returns 0.
int thread_count_from_environment();
