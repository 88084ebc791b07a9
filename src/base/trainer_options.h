#pragma once

#include <cstdint>

// Every VALIDATION_INTERVAL-th record, from record 0, is held out for
// validation unless --no-validation is given.
inline constexpr std::uint64_t VALIDATION_INTERVAL = 10;

// The settings of one training run, as the command line gives them; every
// stage after the parser reads its settings from here.
struct TrainerOptions {
  const char* input_path = nullptr;   // refers to an argument string
  const char* output_path = nullptr;  // refers to an argument string
  std::int32_t epoch_count = 10;
  float learning_rate = 5e-5f;
  float label_smoothing = 0.05f;
  std::int32_t resume = 0;
  std::uint64_t sample_limit = 0;                           // 0 = no limit
  std::uint64_t validation_interval = VALIDATION_INTERVAL;  // 0 = no validation split
};
