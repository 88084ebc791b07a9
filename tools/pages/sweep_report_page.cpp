#include "pages/sweep_report_page.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/version.h"
#include "pages/html_page.h"
#include "pages/svg_charts.h"
#include "run/history.h"

namespace {

// "0.412345 ± 0.012345", "0.412345" for one run, "-" for none; accuracies
// (fractions in the records) in percent, as every other page shows them:
// "83.90% ± 1.20%".
std::string spread_text(const Spread& spread, bool percent = false) {
  if (!spread.mean) return "-";
  const auto shown = [percent](double value) { return percent ? fixed(value * 100.0, 2) + "%" : fixed(value, 6); };
  return shown(*spread.mean) + (spread.std_dev ? " ± " + shown(*spread.std_dev) : "");
}

void leaderboard_section(std::FILE* out, const Leaderboard& leaderboard) {
  section_begin(out, "leaderboard", "Leaderboard");
  std::vector<std::vector<std::string>> rows = {
      {"Rank", "Config", "Finished", "Val. loss, mean ± sd", "Accuracy, mean ± sd", "Best run", "Epoch", "Settings"}};
  for (std::size_t n = 0; n < leaderboard.board.size(); ++n) {
    const Configuration& c = leaderboard.board[n];
    rows.push_back({std::to_string(n + 1), std::to_string(c.config),
                    std::to_string(c.finished) + "/" + std::to_string(c.runs), spread_text(c.loss),
                    spread_text(c.accuracy, true), c.best_run ? c.best_run->id : "-",
                    c.best_run ? std::to_string(ranked_epoch(c, leaderboard.by_accuracy)) : "-", settings_text(c)});
  }
  table(out, rows, LastColumn::wraps);
  note(out, std::string("Per configuration, over its finished runs (folds and seeds): the mean and standard deviation "
                        "(n-1) of each run's best validation loss and best validation accuracy, and the run of the ") +
                (leaderboard.by_accuracy ? "highest accuracy" : "lowest loss") +
                " with its best epoch. Ranked by mean " + (leaderboard.by_accuracy ? "accuracy" : "validation loss") +
                "; configurations without a finished run come last.");
  section_end(out);
}

void unfinished_section(std::FILE* out, const Leaderboard& leaderboard) {
  section_begin(out, "unfinished", "Runs not finished");
  if (leaderboard.unfinished.empty()) {
    note(out, "Every run of the plan is finished.");
  } else {
    std::vector<std::vector<std::string>> rows = {{"Run", "Config", "State", "Reason"}};
    for (const Unfinished& u : leaderboard.unfinished) {
      rows.push_back({u.run->id, std::to_string(u.run->config), run_state_name(u.state), u.reason});
    }
    table(out, rows, LastColumn::wraps);
    note(out,
         "Missing runs never started; stopped ones were interrupted or killed, and 'sweep run' continues them; "
         "pruned ones were stopped at a rung by the sweep's successive halving.");
  }
  section_end(out);
}

// A run's validated epochs as a history the curve chart draws: no training
// loss (the record's figures that rank the runs are the validation ones),
// and the best epoch as the leaderboard counts it.
RunHistory history_of(const PlannedRun& run, const RunStatus& status, bool by_accuracy) {
  RunHistory history;
  history.path = run.id;
  history.source = HistorySource::run_record;
  history.ended = status.status;
  for (const RecordedEpoch& figures : status.epochs) {
    EpochPoint point;
    point.epoch = static_cast<long long>(figures.epoch);
    point.log_epoch = static_cast<int>(figures.epoch);
    point.loss = std::nan("");
    point.validated = figures.accuracy.has_value();
    point.accuracy = figures.accuracy.value_or(0.0) * 100.0;
    point.validation_loss = figures.validation_loss.value_or(std::nan(""));
    history.points.push_back(point);
  }
  const RunBest best = best_of(status);
  if (by_accuracy ? best.accuracy.has_value() : best.loss.has_value()) {
    history.best_epoch = static_cast<long long>(by_accuracy ? best.accuracy_epoch : best.loss_epoch);
  }
  if (status.status == "early_stop" && !history.points.empty()) history.early_stop_epoch = history.points.back().epoch;
  return history;
}

void curves_section(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  section_begin(out, "curves", "Learning curves");
  std::vector<RunHistory> histories;
  std::vector<std::string> labels;
  for (std::size_t n = 0; n < plan.runs.size(); ++n) {
    const RunStatus& status = leaderboard.statuses[n];
    if (status.epochs.empty()) continue;
    histories.push_back(history_of(plan.runs[n], status, leaderboard.by_accuracy));
    std::string label = plan.runs[n].id + " (config " + std::to_string(plan.runs[n].config);
    if (status.state != RunState::finished) {
      // As the leaderboard lists it: a pruned run is pruned, not stopped.
      RunState state = status.state;
      for (const Unfinished& u : leaderboard.unfinished) {
        if (u.run == &plan.runs[n]) state = u.state;
      }
      label += std::string(", ") + run_state_name(state);
    }
    labels.push_back(label + ")");
  }
  if (histories.empty()) {
    note(out, "No run has a validated epoch yet.");
  } else {
    learning_curve_chart(out, histories, labels,
                         std::string("Validation loss and accuracy per epoch of every run that has an epoch; each "
                                     "run's best epoch (by ") +
                             (leaderboard.by_accuracy ? "accuracy" : "validation loss") + ") ringed");
  }
  section_end(out);
}

// Each rung's decisions, in the order taken.
void rungs_section(std::FILE* out, const Leaderboard& leaderboard) {
  const HalvingRule& rule = *leaderboard.halving;
  section_begin(out, "rungs", "Rungs");
  std::vector<std::vector<std::string>> rows = {{"Rung", "Epoch", "Config", halving_figure_name(rule), "Decision"}};
  for (const RungDecision& d : leaderboard.decisions) {
    rows.push_back({std::to_string(d.rung), std::to_string(rule.rungs[d.rung]), std::to_string(d.config),
                    fixed(d.figure, 6), d.promoted ? "goes on" : "pruned"});
  }
  if (leaderboard.decisions.empty()) {
    note(out, "No rung is decided yet.");
  } else {
    table(out, rows, LastColumn::one_line);
  }
  note(out, std::string(rule.asynchronous ? "Asynchronous" : "Synchronous") + " successive halving, reduction " +
                std::to_string(rule.reduction) + ": at each rung the best 1 in " + std::to_string(rule.reduction) +
                " of the configurations, by the mean " + halving_figure_name(rule) +
                " of their runs at that epoch (ties to the plan's order), go on.");
  section_end(out);
}

// The command of the best run, and each varying setting's importance.
void settings_section(std::FILE* out, const Leaderboard& leaderboard) {
  section_begin(out, "settings", "Settings");
  if (const std::string command = best_command(leaderboard); !command.empty()) {
    note(out, "The best run, " + leaderboard.board.front().best_run->id +
                  ", trained again alone in an empty folder (the same bytes): " + command);
  }
  if (!leaderboard.importance.empty()) {
    std::vector<std::vector<std::string>> rows = {{"Setting", "Importance", "Configurations", "Best value"}};
    for (const SettingImportance& s : leaderboard.importance) {
      rows.push_back({s.name, s.importance ? fixed(*s.importance, 6) : "-", std::to_string(s.configurations),
                      s.best_value + (s.edge > 0   ? " (the highest searched)"
                                      : s.edge < 0 ? " (the lowest searched)"
                                                   : "")});
    }
    table(out, rows, LastColumn::wraps);
    note(out, "Importance: the absolute Spearman rank correlation between a setting's value and the configurations' " +
                  std::string(leaderboard.halving ? "figure at the first rung" : "mean ranked figure") +
                  "; 0 is no monotone relation, 1 a perfect one.");
  }
  section_end(out);
}

}  // namespace

void write_sweep_report_page(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const std::string name = std::filesystem::path(plan.folder).filename().string();
  page_begin(out, "Sweep report: " + (name.empty() ? plan.folder : name),
             "Sweep " + plan.folder + ": " + std::to_string(plan.runs.size()) + " runs, " +
                 std::to_string(leaderboard.finished) + " finished");
  leaderboard_section(out, leaderboard);
  unfinished_section(out, leaderboard);
  if (leaderboard.halving) rungs_section(out, leaderboard);
  settings_section(out, leaderboard);
  curves_section(out, plan, leaderboard);
  // Nothing on the page depends on the clock: the same records give the same page.
  page_end(out, std::string("Made by morvane-tool ") + MORVANE_VERSION + " sweep report.");
}
