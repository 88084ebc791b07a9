#pragma once

#include <cstdint>

// Every VALIDATION_INTERVAL-th record, from record 0, is held out for
// validation unless --no-validation is given.
inline constexpr std::uint64_t VALIDATION_INTERVAL = 10;

// The parsed command line; every later stage reads its settings from here.
struct TrainerOptions {
  const char* input_path = nullptr;   // refers to an argument string
  const char* output_path = nullptr;  // refers to an argument string
  std::int32_t epoch_count = 10;
  float learning_rate = 5e-5f;
  float label_smoothing = 0.05f;
  std::int32_t resume = 0;
  std::uint64_t sample_limit = 0;          // 0 = no limit
  std::uint64_t validation_interval = VALIDATION_INTERVAL;  // 0 = no validation split
};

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
