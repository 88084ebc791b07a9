#include "cli/options.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::int32_t convert_int(const char* text) {
  // strtol saturates at the long limits; narrow with saturation too, so that
  // out-of-range numbers give INT_MAX or INT_MIN as atoi promises.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

float convert_float(const char* text) {
  double value = std::strtod(text, nullptr);
  // Narrowing a finite double beyond float's range is undefined, so round it
  // to infinity by hand: from the midpoint between FLT_MAX and 2^128 up, the
  // nearest-even float is infinity.
  if (std::isfinite(value) && std::fabs(value) >= 0x1.ffffffp127) {
    return value > 0 ? INFINITY : -INFINITY;
  }
  return static_cast<float>(value);
}

std::uint64_t convert_count(const char* text) { return std::strtoull(text, nullptr, 10); }

int parse_options(int argc, char** argv, TrainerOptions& options) {
  options = TrainerOptions{};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    auto is = [arg](const char* name) { return std::strcmp(arg, name) == 0; };

    if (is("--input") && has_value) {
      options.input_path = argv[++i];
    } else if (is("--output") && has_value) {
      options.output_path = argv[++i];
    } else if (is("--epochs") && has_value) {
      options.epoch_count = convert_int(argv[++i]);
    } else if (is("--learning-rate") && has_value) {
      options.learning_rate = convert_float(argv[++i]);
    } else if (is("--label-smoothing") && has_value) {
      options.label_smoothing = convert_float(argv[++i]);
    } else if (is("--resume")) {
      options.resume = 1;
    } else if (is("--max-samples") && has_value) {
      options.sample_limit = convert_count(argv[++i]);
    } else if (is("--no-validation")) {
      options.validation_interval = 0;
    } else if (is("--help") || is("-h")) {
      return 0;
    } else {
      std::fprintf(stderr, "Unknown or incomplete option: %s\n", arg);
      return -1;
    }
  }

  if (options.input_path == nullptr) return -1;
  if (options.output_path == nullptr) return -1;
  if (options.epoch_count < 1) return -1;
  if (options.learning_rate <= 0.0f) return -1;
  if (options.label_smoothing < 0.0f) return -1;
  if (options.label_smoothing >= 1.0f) return -1;
  // NaN slips through the ordered comparisons above and infinity passes as a
  // learning rate; either would turn every parameter into NaN at the first step.
  if (!std::isfinite(options.learning_rate) || !std::isfinite(options.label_smoothing)) return -1;
  return 1;
}

void print_usage(const char* program_name) {
  const TrainerOptions defaults;
  std::printf("Morvane 5M tactical decision trainer (pure C)\n\n");
  std::printf("Usage:\n");
  std::printf("  %s --input <dataset.mvd> --output <model.bin> [options]\n\n", program_name);
  std::printf("Options:\n");
  std::printf("  --epochs <n>              Training epochs (default: %d)\n", defaults.epoch_count);
  std::printf("  --learning-rate <value>   SGD learning rate (default: %.8f)\n",
              static_cast<double>(defaults.learning_rate));
  std::printf("  --label-smoothing <value> Label smoothing (default: %.3f)\n",
              static_cast<double>(defaults.label_smoothing));
  std::printf("  --resume                  Continue from an existing .bin file\n");
  std::printf("  --max-samples <n>         Limit samples read per epoch (default: all)\n");
  std::printf("  --no-validation           Disable the deterministic 1-in-10 validation split\n");
  std::printf("\nThe trainer uses one CPU thread, no external libraries, and no Python runtime.\n");
}
