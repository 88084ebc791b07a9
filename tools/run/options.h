#pragma once

// The settings of a run of `morvane-tool train`: the trainer's options under
// the same names and meanings, and the tool's own.
#include <cstdint>
#include <optional>
#include <string>

#include "io/progress.h"
#include "train/monitor.h"
#include "train/optimizer.h"
#include "train/optimizer_file.h"
#include "train/schedule.h"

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
  // Stop after this epoch, saved to go on with --resume (a sweep's rung);
  // not a setting of the run: the resumed run ends as one never stopped.
  std::optional<std::int32_t> stop_after;
  ProgressMode progress = ProgressMode::automatic;
  // How each step learns: records per step, the optimizer, and the rate's
  // schedule over the run (plateau: --schedule plateau, on --monitor).
  int batch_size = 1;
  OptimizerSettings optimizer;
  SchedulePlan schedule;
  bool plateau = false;
  std::uint32_t plateau_patience = 2;
  double plateau_factor = 0.1;
};

// The names of the optimizers and schedules on the command line and in the records.
const char* optimizer_name(OptimizerKind kind);
const char* schedule_name(const TrainCommand& command);

// The files a run writes beside the model.
inline std::string run_record_path(const std::string& output) { return output + ".json"; }
inline std::string state_path(const std::string& output) { return output + ".state"; }
// "<output>.optimizer" (optimizer_path_for): the optimizer's state of a
// mini-batch run under way.
inline std::string optimizer_state_path(const std::string& output) { return optimizer_path_for(output); }
// "<output>.optimizer.pending": the optimizer's state of the save under way.
inline std::string pending_optimizer_path(const std::string& output) { return optimizer_path_for(output) + ".pending"; }
