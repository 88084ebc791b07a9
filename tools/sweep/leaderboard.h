#pragma once

// The leaderboard of a sweep, read from its runs' records: per configuration
// each finished run's best validation loss and best accuracy (and their
// epochs), their mean and standard deviation over the runs (folds and
// seeds), and the best run; the best configuration first. Then every run
// that is not finished, and why. sweep report writes it as text, JSON, CSV
// or an HTML page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sweep/halving.h"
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

// How much a setting that varies between configurations goes with the
// result: |Spearman's rank correlation| between its value and the mean
// figure the leaderboard ranks by, over the configurations with a finished
// run (tied values share the mean of their ranks); for a halved sweep, the
// figure every configuration has at the first rung. 0 is no monotone
// relation, 1 a perfect one; nothing when a value is not a number or fewer
// than three configurations have a figure.
struct SettingImportance {
  std::string name;
  std::size_t configurations = 0;  // those with a figure, counted
  std::optional<double> importance;
  std::string best_value;  // the best configuration's value
  int edge = 0;            // -1: the best value is the lowest searched, 1: the highest, 0: inside
};

struct Leaderboard {
  bool by_accuracy = false;
  std::size_t finished = 0, pruned = 0;
  // The epochs in the runs' records, and those every run trained to its
  // --epochs would take: what halving saved.
  std::uint64_t epochs_trained = 0, epochs_planned = 0;
  std::vector<Configuration> board;    // ranked, the best first
  std::vector<Unfinished> unfinished;  // in plan order, pruned runs included
  std::vector<RunStatus> statuses;     // one per run of the plan, in its order
  std::optional<HalvingRule> halving;
  std::vector<RungDecision> decisions;
  std::vector<SettingImportance> importance;  // in the order of the plan's settings
};

// Reads every run's status and ranks the plan's configurations by mean loss
// (or mean accuracy); those without a finished run go last, in plan order.
// A run of a configuration that `decisions` pruned is listed as pruned.
// Points into `plan`, which must outlive it.
Leaderboard rank_sweep(const Plan& plan, bool by_accuracy, const std::optional<HalvingRule>& halving = std::nullopt,
                       const std::vector<RungDecision>& decisions = {});

// Several sweeps' leaderboards, ranked by the same figure, as one: each
// configuration with a figure by it (ties to the order the sweeps are
// given), then the rest, sweep by sweep in the order each leaderboard has
// them. `sweep` indexes `sweeps`; the rows point into them.
struct JointRow {
  std::size_t sweep = 0;
  const Configuration* configuration = nullptr;
};
std::vector<JointRow> rank_together(std::span<const Leaderboard> sweeps);

// True when every run is finished or pruned.
bool every_run_done(const Leaderboard& leaderboard);

// The command that trains the best configuration's best run again, alone,
// in a folder of its own, to the same bytes: "morvane-tool train ...", each
// argument quoted for a POSIX shell where it needs it.
std::string best_command(const Leaderboard& leaderboard);
// The same for any run of a plan.
std::string run_command(const PlannedRun& run);

// Why a run was pruned: "pruned at rung 0 (epoch 1, validation loss 1.332027)".
std::string pruned_reason(const HalvingRule& rule, const RungDecision& decision);

// "learning_rate=1e-5 label_smoothing=0", or "(train's defaults)".
std::string settings_text(const Configuration& configuration);

// The epoch of the configuration's best run that its ranking counts.
inline std::uint64_t ranked_epoch(const Configuration& configuration, bool by_accuracy) {
  return by_accuracy ? configuration.best.accuracy_epoch : configuration.best.loss_epoch;
}
