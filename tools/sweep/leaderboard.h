#pragma once

// The leaderboard of a sweep, read from its runs' records: per configuration
// each finished run's best validation loss and best accuracy (and their
// epochs), their mean and standard deviation over the runs (folds and
// seeds), and the best run; the best configuration first. Then every run
// that is not finished, and why. sweep report writes it as text, JSON, CSV
// or an HTML page.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sweep/plan_file.h"
#include "sweep/status.h"

// The best of one run's validated epochs (the earliest on a tie).
struct RunBest {
  std::optional<double> loss, accuracy;
  std::uint64_t loss_epoch = 0, accuracy_epoch = 0;
};

RunBest best_of(const RunStatus& status);

struct Spread {
  std::size_t count = 0;
  std::optional<double> mean, std_dev;  // std_dev needs two values
};

struct Configuration {
  std::uint64_t config = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  std::size_t runs = 0, finished = 0;
  Spread loss, accuracy;
  const PlannedRun* best_run = nullptr;  // the finished run of the lowest loss (or highest accuracy)
  RunBest best;
};

struct Unfinished {
  const PlannedRun* run;
  RunState state;
  std::string reason;
};

struct Leaderboard {
  bool by_accuracy = false;
  std::size_t finished = 0;
  std::vector<Configuration> board;    // ranked, the best first
  std::vector<Unfinished> unfinished;  // in plan order
  std::vector<RunStatus> statuses;     // one per run of the plan, in its order
};

// Reads every run's status and ranks the plan's configurations by mean loss
// (or mean accuracy); those without a finished run go last, in plan order.
// Points into `plan`, which must outlive it.
Leaderboard rank_sweep(const Plan& plan, bool by_accuracy);

// "learning_rate=1e-5 label_smoothing=0", or "(train's defaults)".
std::string settings_text(const Configuration& configuration);

// The epoch of the configuration's best run that its ranking counts.
inline std::uint64_t ranked_epoch(const Configuration& configuration, bool by_accuracy) {
  return by_accuracy ? configuration.best.accuracy_epoch : configuration.best.loss_epoch;
}
