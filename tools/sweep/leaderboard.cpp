/*
 * Turns a sweep's plan and the recorded state of its runs into a ranked board, and words the
 * results as text. rank_sweep reads each run's status, gathers finished runs by configuration,
 * sorts the configurations and then weighs the settings, which relies on the sorted order.
 * rank_together merges the boards of several sweeps by the same comparison. Boards point to runs
 * in the plan, and joint rows point to configurations in the boards, so the plan and the
 * leaderboards must outlive what is built from them and stay unmoved.
 */
#include "sweep/leaderboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "formats/number_text.h"

namespace {

// Divides by one less than the count, the sample deviation: 1 and 3 have the mean 2 and the
// deviation sqrt(2 / 1) = 1.414. One value gives a mean without a deviation, and none gives
// neither.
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

// An argument as a POSIX shell reads it back: as it is when it is plain,
// else in single quotes.
std::string shell_word(const std::string& word) {
  // An empty word is not plain: it has to become '' or the shell would drop the argument.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting reopened: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Ranks from 1, tied values sharing the mean of their ranks.
std::vector<double> ranks_of(const std::vector<double>& values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::ranges::stable_sort(order, [&values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(values.size());
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start;
    while (end < order.size() && values[order[end]] == values[order[start]]) ++end;
    // For 5, 3, 5 the value 3 gets rank 1; the two 5s fill places 2 and 3 (start 1, end 3) and
    // both get (2 + 3) / 2 = 2.5.
    const double shared = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
    for (std::size_t n = start; n < end; ++n) ranks[order[n]] = shared;
    start = end;
  }
  return ranks;
}

// The correlation of the two lists' ranks, without its sign: it tells how strongly the figure
// follows the setting, not in which direction. For x = 1, 2, 3 and y = 3, 1, 2 the products sum to
// -1 and each sum of squares is 2, which gives 0.5. Both lists must have the same length.
std::optional<double> spearman(const std::vector<double>& x, const std::vector<double>& y) {
  const std::vector<double> rx = ranks_of(x), ry = ranks_of(y);
  const double n = static_cast<double>(x.size());
  // Holds with ties too, since sharing a mean rank leaves the sum of the ranks unchanged.
  const double mean = (n + 1.0) / 2.0;
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (rx[i] - mean) * (ry[i] - mean);
    sxx += (rx[i] - mean) * (rx[i] - mean);
    syy += (ry[i] - mean) * (ry[i] - mean);
  }
  // A list whose values are all equal has no spread, and the division would be 0 / 0.
  if (sxx == 0.0 || syy == 0.0) return std::nullopt;
  return std::fabs(sxy / std::sqrt(sxx * syy));
}

// For each setting that varies over the board, finds how strongly the figure follows it and
// whether the best configuration lies at an end of the values searched. Expects the board sorted,
// best first. `figure_of` may give nothing for a configuration, which then does not count towards
// the importance.
std::vector<SettingImportance> setting_importance(
    const std::vector<Configuration>& board,
    const std::function<std::optional<double>(const Configuration&)>& figure_of) {
  std::vector<std::string> names;
  for (const Configuration& c : board) {
    for (const auto& [name, value] : c.settings) {
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
  auto value_of = [](const Configuration& c, const std::string& name) -> std::optional<std::string> {
    for (const auto& [setting, value] : c.settings) {
      if (setting == name) return value;
    }
    return std::nullopt;
  };
  std::vector<SettingImportance> result;
  for (const std::string& name : names) {
    std::vector<std::string> searched;
    bool numeric = true;
    std::optional<double> low, high;
    for (const Configuration& c : board) {
      const auto value = value_of(c, name);
      if (!value) continue;
      // Values are compared as text here, so 0.1 and 0.10 count as two.
      if (std::ranges::find(searched, *value) == searched.end()) searched.push_back(*value);
      const auto number = to_real(*value);
      // One value that is not a number is enough to leave the setting without an importance or an
      // edge.
      numeric = numeric && number.has_value();
      if (number) {
        low = low ? std::min(*low, *number) : *number;
        high = high ? std::max(*high, *number) : *number;
      }
    }
    if (searched.size() < 2) continue;  // the same in every configuration
    SettingImportance entry;
    entry.name = name;
    std::vector<double> values, figures;
    for (const Configuration& c : board) {
      const auto value = value_of(c, name);
      const auto figure = figure_of(c);
      // Checking `numeric` here is what makes the unchecked to_real below valid.
      if (!value || !figure || !numeric) continue;
      values.push_back(*to_real(*value));
      figures.push_back(*figure);
    }
    entry.configurations = values.size();
    // Two points with different values and figures always correlate perfectly, so fewer than three
    // say nothing.
    if (numeric && values.size() >= 3) entry.importance = spearman(values, figures);
    if (!board.empty() && board.front().best_run != nullptr) {
      entry.best_value = value_of(board.front(), name).value_or("");
      const auto best = to_real(entry.best_value);
      // 1 at the highest value searched, -1 at the lowest, 0 between. With 1, 2 and 4 searched, a
      // best of 4 gives 1. Exact comparison works because both sides are parsed from the same
      // texts.
      if (numeric && best) entry.edge = *best == *high ? 1 : *best == *low ? -1 : 0;
    }
    result.push_back(entry);
  }
  return result;
}

// Whether `a` ranks before `b` by the figure the leaderboard ranks by, or
// nothing when neither has one.
std::optional<bool> ranks_before(const Configuration& a, const Configuration& b, bool by_accuracy) {
  const auto& x = by_accuracy ? a.accuracy.mean : a.loss.mean;
  const auto& y = by_accuracy ? b.accuracy.mean : b.loss.mean;
  if (x && y) return by_accuracy ? *x > *y : *x < *y;
  // A configuration with a figure goes before one without.
  if (x || y) return x.has_value();
  return std::nullopt;
}

}  // namespace

RunBest best_of(const RunStatus& status) {
  RunBest best;
  for (const RecordedEpoch& epoch : status.epochs) {
    // The strict comparison keeps the earliest epoch among equal ones. Loss and accuracy are
    // followed separately, so their best epochs may differ.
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

// Makes one pass over the plan's runs to count and gather them, then one over the configurations
// to average and sort them. A configuration's mean is taken over the best figures of its finished
// runs; unfinished runs add only to the counts and the `unfinished` list.
Leaderboard rank_sweep(const Plan& plan, bool by_accuracy, const std::optional<HalvingRule>& halving,
                       const std::vector<RungDecision>& decisions) {
  Leaderboard leaderboard;
  leaderboard.by_accuracy = by_accuracy;
  leaderboard.halving = halving;
  leaderboard.decisions = decisions;
  auto pruned_at = [&decisions](std::uint64_t config) -> const RungDecision* {
    for (const RungDecision& decision : decisions) {
      if (decision.config == config && !decision.promoted) return &decision;
    }
    return nullptr;
  };
  std::map<std::uint64_t, Configuration> by_config;
  // For each configuration, the best losses of its finished runs, then their best accuracies.
  std::map<std::uint64_t, std::pair<std::vector<double>, std::vector<double>>> values;
  for (const PlannedRun& run : plan.runs) {
    Configuration& c = by_config[run.config];
    c.config = run.config;
    if (c.runs++ == 0) c.settings = run.settings;
    // The reference holds only until the next emplace_back, so it must not be kept past this turn
    // of the loop.
    const RunStatus& status = leaderboard.statuses.emplace_back(read_run_status(plan, run));
    leaderboard.epochs_trained += status.epochs.size();
    const auto epochs = run_argument(run, "--epochs");
    // A run without --epochs counts as 10 planned epochs, one whose value is no count as 0.
    leaderboard.epochs_planned += epochs ? to_count(*epochs).value_or(0) : 10;
    if (status.state != RunState::finished) {
      const RungDecision* pruned = halving ? pruned_at(run.config) : nullptr;
      // A run still training is listed as running even when its configuration has been pruned; in
      // any other unfinished state the pruning is given as the reason.
      if (pruned != nullptr && status.state != RunState::running) {
        ++leaderboard.pruned;
        leaderboard.unfinished.push_back({&run, RunState::pruned, pruned_reason(*halving, *pruned)});
      } else {
        leaderboard.unfinished.push_back({&run, status.state, status.reason});
      }
      continue;
    }
    ++leaderboard.finished;
    ++c.finished;
    const RunBest best = best_of(status);
    if (best.loss) values[run.config].first.push_back(*best.loss);
    if (best.accuracy) values[run.config].second.push_back(*best.accuracy);
    const bool better = by_accuracy ? best.accuracy && (!c.best.accuracy || *best.accuracy > *c.best.accuracy)
                                    : best.loss && (!c.best.loss || *best.loss < *c.best.loss);
    // The first finished run is taken even without a figure, so a null `best_run` means that no
    // run has finished. On a tie the earlier run stays.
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
  // The ranking key: configurations with no value go last, in plan order;
  // of those, pruned ones by how far they got, then by their figure there.
  auto pruned_key = [&](const Configuration& c) -> std::optional<std::pair<std::size_t, double>> {
    const RungDecision* pruned = halving ? pruned_at(c.config) : nullptr;
    if (pruned == nullptr) return std::nullopt;
    return std::pair(pruned->rung, pruned->figure);
  };
  // The figures in the decisions follow the halving rule's measure, which need not be the
  // `by_accuracy` the board is ranked by.
  const bool rung_better_high = halving && halving->by_accuracy;
  std::stable_sort(leaderboard.board.begin(), leaderboard.board.end(),
                   [&](const Configuration& a, const Configuration& b) {
                     if (const auto before = ranks_before(a, b, by_accuracy)) return *before;
                     const auto p = pruned_key(a), q = pruned_key(b);
                     // A pruned configuration goes before one with neither a figure nor a pruning;
                     // two of the latter compare equal and keep their order.
                     if (!p || !q) return p.has_value() && !q.has_value();
                     if (p->first != q->first) return p->first > q->first;
                     return rung_better_high ? p->second > q->second : p->second < q->second;
                   });
  // A halved sweep finishes few configurations; every one has a figure at
  // the first rung, which its importance then uses.
  std::map<std::uint64_t, double> first_rung;
  for (const RungDecision& decision : decisions) {
    if (decision.rung == 0) first_rung[decision.config] = decision.figure;
  }
  // Has to follow the sort, since the best value is read from the front of the board.
  leaderboard.importance = setting_importance(leaderboard.board, [&](const Configuration& c) -> std::optional<double> {
    if (halving) {
      const auto found = first_rung.find(c.config);
      // A configuration not yet decided at the first rung is left out.
      return found == first_rung.end() ? std::nullopt : std::optional(found->second);
    }
    return by_accuracy ? c.accuracy.mean : c.loss.mean;
  });
  return leaderboard;
}

std::vector<JointRow> rank_together(std::span<const Leaderboard> sweeps) {
  std::vector<JointRow> rows;
  for (std::size_t n = 0; n < sweeps.size(); ++n) {
    for (const Configuration& c : sweeps[n].board) rows.push_back({n, &c});
  }
  // The first sweep's measure ranks the rows of every sweep.
  const bool by_accuracy = !sweeps.empty() && sweeps.front().by_accuracy;
  // Stable: each sweep keeps its own order among the rows without a figure.
  std::ranges::stable_sort(rows, [by_accuracy](const JointRow& a, const JointRow& b) {
    // Two rows without a figure must compare as equal, hence false in both directions.
    return ranks_before(*a.configuration, *b.configuration, by_accuracy).value_or(false);
  });
  return rows;
}

// Pruned runs count as done, and with nothing unfinished the answer is true.
bool every_run_done(const Leaderboard& leaderboard) {
  return std::ranges::all_of(leaderboard.unfinished, [](const Unfinished& u) { return u.state == RunState::pruned; });
}

std::string best_command(const Leaderboard& leaderboard) {
  // The front has no best run when nothing in the sweep has finished.
  if (leaderboard.board.empty() || leaderboard.board.front().best_run == nullptr) return {};
  return run_command(*leaderboard.board.front().best_run);
}

std::string run_command(const PlannedRun& run) {
  std::string command = "morvane-tool";
  for (const std::string& arg : run.args) {
    command += ' ';
    command += shell_word(arg);
  }
  return command;
}

// `decision.rung` must be a valid index into the rule's rungs. With rungs 2 and 6, a decision at
// rung 1 reads "pruned at rung 1 (epoch 6, " and then the figure's name and its value to six
// decimals.
std::string pruned_reason(const HalvingRule& rule, const RungDecision& decision) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.6f", decision.figure);
  std::string reason = "pruned at rung ";
  reason += std::to_string(decision.rung);
  reason += " (epoch ";
  reason += std::to_string(rule.rungs[decision.rung]);
  reason += ", ";
  reason += halving_figure_name(rule);
  reason += ' ';
  reason += figure;
  reason += ')';
  return reason;
}

std::string settings_text(const Configuration& configuration) {
  std::string text;
  for (const auto& [name, value] : configuration.settings) text += (text.empty() ? "" : " ") + name + "=" + value;
  return text.empty() ? "(train's defaults)" : text;
}
