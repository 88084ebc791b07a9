#pragma once

// The most threads a run or a command asks for: a team larger than this
// gains nothing on any machine this runs on.
inline constexpr int MAX_THREADS = 256;

// The CPUs this process may run on, 1 when the system will not say.
int available_cpus();
