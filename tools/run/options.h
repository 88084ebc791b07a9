#pragma once

// The settings of a run of `morvane-tool train`: the trainer's options under
// the same names and meanings, and the tool's own.
#include <cstdint>
#include <optional>
#include <string>

#include "io/progress.h"

enum class Monitor { loss, accuracy };

struct TrainCommand {
  std::string input;
  std::string output;
  std::int32_t epochs = 10;
  float learning_rate = 5e-5f;
  float label_smoothing = 0.05f;
  std::uint64_t max_samples = 0;  // 0 = all
  bool validation = true;
  bool resume = false;
  bool continue_finished = false;  // --continue: train on from a model whose run had finished
  int threads = 1;
  std::string metrics;        // empty: none; "-": standard output
  bool echo_metrics = false;  // --echo-metrics: each line also on standard output, as written
  std::string keep_best;
  Monitor monitor = Monitor::loss;
  std::optional<std::uint64_t> patience;
  std::string validation_data;
  std::uint64_t folds = 10;
  std::uint64_t fold = 0;
  std::uint32_t seed = 0;  // the bootstrap fill's seed
  std::optional<std::uint32_t> shuffle;
  std::uint64_t checkpoint_every = 0;  // 0 = only at the end of an epoch
  ProgressMode progress = ProgressMode::automatic;
};

// The files a run writes beside the model.
inline std::string run_record_path(const std::string& output) { return output + ".json"; }
inline std::string state_path(const std::string& output) { return output + ".state"; }
