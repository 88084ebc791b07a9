#pragma once

#include <cstdint>

#include "base/trainer_options.h"

// Fills `options` from the arguments. Returns 1 to run, 0 when help was asked
// for, -1 when the command line is unusable (after printing at most one line
// on standard error).
int parse_options(int argc, char** argv, TrainerOptions& options);

// The usage text, on standard output.
void print_usage(const char* program_name);

// The number conversions of the command line, exposed for tests: atoi with
// saturation at the 32-bit limits, atof rounded to float, strtoull base 10.
std::int32_t convert_int(const char* text);
float convert_float(const char* text);
std::uint64_t convert_count(const char* text);
