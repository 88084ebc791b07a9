#pragma once

#include "base/cpus.h"

// The training threads MORVANE_THREADS asks for: unset means 1; otherwise a
// whole number from 1 to MAX_THREADS, or "auto" for usable_cpus(): the CPUs
// this process may run on within its control group's quota (at most
// MAX_THREADS). 0 for any other value.
int thread_count_from(const char* value);

// The same for the process's own environment; on an invalid value, prints one
// line naming the variable and the value on standard error and returns 0.
int thread_count_from_environment();
