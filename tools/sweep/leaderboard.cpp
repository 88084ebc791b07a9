#include "sweep/leaderboard.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

Spread spread(const std::vector<double>& values) {
  Spread result;
  result.count = values.size();
  if (values.empty()) return result;
  double sum = 0.0;
  for (double value : values) sum += value;
  result.mean = sum / static_cast<double>(values.size());
  if (values.size() > 1) {
    double squares = 0.0;
    for (double value : values) squares += (value - *result.mean) * (value - *result.mean);
    result.std_dev = std::sqrt(squares / static_cast<double>(values.size() - 1));
  }
  return result;
}

}  // namespace

RunBest best_of(const RunStatus& status) {
  RunBest best;
  for (const RecordedEpoch& epoch : status.epochs) {
    if (epoch.validation_loss && (!best.loss || *epoch.validation_loss < *best.loss)) {
      best.loss = epoch.validation_loss;
      best.loss_epoch = epoch.epoch;
    }
    if (epoch.accuracy && (!best.accuracy || *epoch.accuracy > *best.accuracy)) {
      best.accuracy = epoch.accuracy;
      best.accuracy_epoch = epoch.epoch;
    }
  }
  return best;
}

Leaderboard rank_sweep(const Plan& plan, bool by_accuracy) {
  Leaderboard leaderboard;
  leaderboard.by_accuracy = by_accuracy;
  std::map<std::uint64_t, Configuration> by_config;
  std::map<std::uint64_t, std::pair<std::vector<double>, std::vector<double>>> values;
  for (const PlannedRun& run : plan.runs) {
    Configuration& c = by_config[run.config];
    c.config = run.config;
    if (c.runs++ == 0) c.settings = run.settings;
    const RunStatus& status = leaderboard.statuses.emplace_back(read_run_status(plan, run));
    if (status.state != RunState::finished) {
      leaderboard.unfinished.push_back({&run, status.state, status.reason});
      continue;
    }
    ++leaderboard.finished;
    ++c.finished;
    const RunBest best = best_of(status);
    if (best.loss) values[run.config].first.push_back(*best.loss);
    if (best.accuracy) values[run.config].second.push_back(*best.accuracy);
    const bool better = by_accuracy ? best.accuracy && (!c.best.accuracy || *best.accuracy > *c.best.accuracy)
                                    : best.loss && (!c.best.loss || *best.loss < *c.best.loss);
    if (c.best_run == nullptr || better) {
      c.best_run = &run;
      c.best = best;
    }
  }
  for (auto& [config, c] : by_config) {
    c.loss = spread(values[config].first);
    c.accuracy = spread(values[config].second);
    leaderboard.board.push_back(c);
  }
  // The ranking key: configurations with no value go last, in plan order.
  std::stable_sort(leaderboard.board.begin(), leaderboard.board.end(),
                   [by_accuracy](const Configuration& a, const Configuration& b) {
                     const auto& x = by_accuracy ? a.accuracy.mean : a.loss.mean;
                     const auto& y = by_accuracy ? b.accuracy.mean : b.loss.mean;
                     if (!x || !y) return x.has_value() && !y.has_value();
                     return by_accuracy ? *x > *y : *x < *y;
                   });
  return leaderboard;
}

std::string settings_text(const Configuration& configuration) {
  std::string text;
  for (const auto& [name, value] : configuration.settings) text += (text.empty() ? "" : " ") + name + "=" + value;
  return text.empty() ? "(train's defaults)" : text;
}
