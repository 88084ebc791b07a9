/*
 * Writes the HTML report of one sweep, or of several sweeps ranked together, to an open stream.
 * The two writers at the end open the page, emit the sections in reading order and close it; a
 * section that returns early still has to call section_end first. Data is matched by position:
 * leaderboard.statuses[n] belongs to plan.runs[n], and on the joint page a row's sweep number
 * indexes the plans, the boards and the names alike. Learning curves are first built as RunHistory
 * values, one a run or one mean a configuration, and then handed to the chart functions.
 * Accuracies arrive as fractions and become percent in the leaderboard table and the learning
 * curves.
 */
#include "pages/sweep_report_page.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/version.h"
#include "formats/number_text.h"
#include "pages/html_page.h"
#include "pages/svg_charts.h"
#include "run/history.h"
#include "sweep/rate_probe.h"

namespace {

// "0.412345 ± 0.012345", "0.412345" for one run, "-" for none; accuracies
// (fractions in the records) in percent, as every other page shows them:
// "83.90% ± 1.20%".
std::string spread_text(const Spread& spread, bool percent = false) {
  if (!spread.mean) return "-";
  // The mean and the deviation go through the same scaling, so they stay in one unit: with
  // percent, 0.839 and 0.012 print as 83.90% and 1.20%.
  const auto shown = [percent](double value) { return percent ? fixed(value * 100.0, 2) + "%" : fixed(value, 6); };
  return shown(*spread.mean) + (spread.std_dev ? " ± " + shown(*spread.std_dev) : "");
}

// The ranked configurations; `sweeps` names each row's sweep when several
// are ranked together (empty for one).
void leaderboard_section(std::FILE* out, std::span<const JointRow> ranked, bool by_accuracy,
                         std::span<const std::string> sweeps) {
  section_begin(out, "leaderboard", "Leaderboard");
  std::vector<std::string> head = {"Rank",     "Config", "Finished", "Val. loss, mean ± sd", "Accuracy, mean ± sd",
                                   "Best run", "Epoch",  "Settings"};
  // The sweep's name becomes the second column. The rows below insert at the same position, so the
  // two have to change together or the cells shift against their headings.
  if (!sweeps.empty()) head.insert(head.begin() + 1, "Sweep");
  std::vector<std::vector<std::string>> rows = {head};
  // The rank is the row's position, so the caller has to pass the rows already sorted; nothing is
  // sorted here.
  for (std::size_t n = 0; n < ranked.size(); ++n) {
    const Configuration& c = *ranked[n].configuration;
    rows.push_back({std::to_string(n + 1), std::to_string(c.config),
                    std::to_string(c.finished) + "/" + std::to_string(c.runs), spread_text(c.loss),
                    spread_text(c.accuracy, true), c.best_run ? c.best_run->id : "-",
                    c.best_run ? std::to_string(ranked_epoch(c, by_accuracy)) : "-", settings_text(c)});
    // The row's sweep number is read only when names were given, so with an empty `sweeps` its
    // value does not matter.
    if (!sweeps.empty()) rows.back().insert(rows.back().begin() + 1, sweeps[ranked[n].sweep]);
  }
  table(out, rows, LastColumn::wraps);
  note(out,
       std::string("Per configuration, over its finished runs (folds and seeds): the mean and standard deviation "
                   "(n-1) of each run's best validation loss and best validation accuracy, and the run of the ") +
           (by_accuracy ? "highest accuracy" : "lowest loss") + " with its best epoch. Ranked by mean " +
           (by_accuracy ? "accuracy" : "validation loss") + "; configurations without a finished run come last." +
           (sweeps.empty() ? "" : " Sweeps over the same data, ranked together; a tie goes to the sweep named first."));
  section_end(out);
}

// The runs not finished of each leaderboard; `sweeps` as above.
void unfinished_section(std::FILE* out, std::span<const Leaderboard> boards, std::span<const std::string> sweeps) {
  section_begin(out, "unfinished", "Runs not finished");
  // With no boards at all this also holds, and the note is written instead of a table with only a
  // heading.
  if (std::ranges::all_of(boards, [](const Leaderboard& board) { return board.unfinished.empty(); })) {
    note(out, "Every run of the plan is finished.");
  } else {
    std::vector<std::vector<std::string>> rows = {{"Run", "Config", "State", "Reason"}};
    if (!sweeps.empty()) rows.front().insert(rows.front().begin(), "Sweep");
    // boards[n] takes its name from sweeps[n], so a non-empty `sweeps` needs one name for each
    // board, in the same order.
    for (std::size_t n = 0; n < boards.size(); ++n) {
      for (const Unfinished& u : boards[n].unfinished) {
        rows.push_back({u.run->id, std::to_string(u.run->config), run_state_name(u.state), u.reason});
        if (!sweeps.empty()) rows.back().insert(rows.back().begin(), sweeps[n]);
      }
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
    // An epoch without an accuracy is still added as a point, but marked not validated; the 0
    // stored as its accuracy is only a filler. A missing validation loss becomes NaN instead.
    point.validated = figures.accuracy.has_value();
    point.accuracy = figures.accuracy.value_or(0.0) * 100.0;
    point.validation_loss = figures.validation_loss.value_or(std::nan(""));
    history.points.push_back(point);
  }
  const RunBest best = best_of(status);
  // Only the figure that ranks the runs counts. If the run never recorded it, best_epoch keeps its
  // default rather than taking the epoch of the other figure.
  if (by_accuracy ? best.accuracy.has_value() : best.loss.has_value()) {
    history.best_epoch = static_cast<long long>(by_accuracy ? best.accuracy_epoch : best.loss_epoch);
  }
  // The stop is placed at the last recorded epoch, so the points have to be filled in before this
  // line, and back() needs at least one of them.
  if (status.status == "early_stop" && !history.points.empty()) history.early_stop_epoch = history.points.back().epoch;
  return history;
}

// One configuration's runs as one curve: at each epoch the mean over the
// runs that reached it (added in plan order) of their validation loss and
// accuracy, the best epoch that of the best mean; and their lowest and
// highest figures there, its band.
struct GroupedCurve {
  RunHistory mean;
  CurveBand band;
  std::string label;
};

// Works in two passes. The first goes over the configuration's runs and adds up each epoch's
// figures while widening its band; the second divides the sums, picks the best epoch and drops the
// epochs no run reached. `name` becomes the history's path and the start of the legend label.
GroupedCurve configuration_curve(const Plan& plan, const Leaderboard& leaderboard, const Configuration& c,
                                 const std::string& name) {
  GroupedCurve curve;
  RunHistory& history = curve.mean;
  history.source = HistorySource::run_record;
  history.path = name;
  curve.label = name + " (mean of " + std::to_string(c.runs) + " runs, " + std::to_string(c.finished) + " finished)";
  // Index 0 stands for epoch 1 in these sums, the counts and the band. The losses are summed as
  // recorded and the accuracies as fractions; only the band holds percent during the first pass.
  std::vector<double> losses, accuracies;
  std::vector<std::size_t> counts;
  CurveBand& band = curve.band;  // one point an epoch, from 1, until the empty ones are dropped
  for (std::size_t n = 0; n < plan.runs.size(); ++n) {
    // The position n also picks the run's status below, so the leaderboard must have been made
    // from this plan, with its runs in the same order.
    if (plan.runs[n].config != c.config) continue;
    for (const RecordedEpoch& figures : leaderboard.statuses[n].epochs) {
      // Both figures are required, so that the two means at an epoch cover the same runs. Epoch 0
      // has no slot: taking 1 from it would give a huge index and a resize to match.
      if (!figures.accuracy || !figures.validation_loss || figures.epoch == 0) continue;
      const std::size_t at = static_cast<std::size_t>(figures.epoch - 1);
      // The four arrays grow together, so one size check serves them all. Epochs may come with
      // gaps or out of order; slots skipped over keep a count of 0.
      if (at >= counts.size()) {
        losses.resize(at + 1, 0.0), accuracies.resize(at + 1, 0.0), counts.resize(at + 1, 0), band.resize(at + 1);
      }
      const double loss = *figures.validation_loss, accuracy = *figures.accuracy * 100.0;
      // The first run to reach an epoch sets both ends of the band; comparing with the initial 0.0
      // instead would pin the low end at 0. The count is therefore raised only after these four
      // lines.
      BandPoint& spread = band[at];
      spread.loss_low = counts[at] == 0 ? loss : std::min(spread.loss_low, loss);
      spread.loss_high = counts[at] == 0 ? loss : std::max(spread.loss_high, loss);
      spread.accuracy_low = counts[at] == 0 ? accuracy : std::min(spread.accuracy_low, accuracy);
      spread.accuracy_high = counts[at] == 0 ? accuracy : std::max(spread.accuracy_high, accuracy);
      // For example, runs with losses 0.50 and 0.40 and accuracies 0.80 and 0.84 at one epoch give
      // a mean loss of 0.45 and a mean accuracy of 82 percent, in a band of 0.40 to 0.50 and 80 to
      // 84.
      losses[at] += loss;
      accuracies[at] += *figures.accuracy;
      ++counts[at];
    }
  }
  std::optional<double> best;
  CurveBand kept;
  for (std::size_t at = 0; at < counts.size(); ++at) {
    // Skips epochs no run recorded in full, which would otherwise divide by zero.
    if (counts[at] == 0) continue;
    EpochPoint point;
    point.epoch = static_cast<long long>(at + 1);
    point.log_epoch = static_cast<int>(at + 1);
    point.loss = std::nan("");
    point.validated = true;
    // The divisor is the number of runs that reached this epoch, not the configuration's run
    // count. The curve can therefore jump where a run ends: after a mean of 0.45 over two runs,
    // the next point may be the figure of one run alone.
    point.validation_loss = losses[at] / static_cast<double>(counts[at]);
    point.accuracy = accuracies[at] / static_cast<double>(counts[at]) * 100.0;
    const double figure = leaderboard.by_accuracy ? point.accuracy : point.validation_loss;
    // The comparison is strict, so of equal means the earliest epoch stays the best.
    if (!best || (leaderboard.by_accuracy ? figure > *best : figure < *best)) {
      best = figure;
      history.best_epoch = point.epoch;
    }
    history.points.push_back(point);
    // Pushed together with the point, so the band and the curve match index by index. The epoch is
    // set here because the first pass leaves it at 0.
    kept.push_back(band[at]);
    kept.back().epoch = point.epoch;
  }
  // A configuration of one run has no spread to show.
  curve.band = c.runs > 1 ? std::move(kept) : CurveBand{};
  return curve;
}

// Several runs a configuration (folds, seeds): one mean curve each over the
// band of its runs' lowest to highest figures, in the leaderboard's order,
// at most eight to a chart so that no colour repeats.
void grouped_charts(std::FILE* out, const std::vector<GroupedCurve>& curves, bool by_accuracy) {
  constexpr std::size_t PER_CHART = 8;
  std::vector<RunHistory> histories;
  std::vector<CurveBand> bands;
  std::vector<std::string> labels;
  for (const GroupedCurve& curve : curves) {
    // A configuration without a usable epoch is left out of all three lists at once; they are
    // sliced with the same offsets below and must stay aligned.
    if (curve.mean.points.empty()) continue;
    histories.push_back(curve.mean), bands.push_back(curve.band), labels.push_back(curve.label);
  }
  if (histories.empty()) {
    note(out, "No run has a validated epoch yet.");
    return;
  }
  // The last chart takes what is left: 19 curves make charts of 8, 8 and 3.
  for (std::size_t from = 0; from < histories.size(); from += PER_CHART) {
    const std::size_t count = std::min(PER_CHART, histories.size() - from);
    learning_curve_chart(
        out, std::span(histories).subspan(from, count), std::span(labels).subspan(from, count),
        "Configurations ranked " + std::to_string(from + 1) + " to " + std::to_string(from + count) +
            ": at each epoch the mean validation loss and accuracy of the runs that reached it, shaded from their "
            "lowest to their highest; the best mean (by " +
            (by_accuracy ? "accuracy" : "validation loss") + ") ringed",
        std::span(bands).subspan(from, count));
  }
}

// Builds the curves in board order, which is the order grouped_charts numbers them in.
void grouped_curves(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  std::vector<GroupedCurve> curves;
  for (const Configuration& c : leaderboard.board) {
    curves.push_back(configuration_curve(plan, leaderboard, c, "config " + std::to_string(c.config)));
  }
  grouped_charts(out, curves, leaderboard.by_accuracy);
}

// Draws one curve a run or one mean curve a configuration, depending on how many runs have epochs
// and whether any configuration has several runs.
void curves_section(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  section_begin(out, "curves", "Learning curves");
  // Up to a chart's eight colours, a curve a run shows each run's state;
  // past them, folds and seeds become one curve of their configuration.
  const auto with_epochs =
      std::ranges::count_if(leaderboard.statuses, [](const RunStatus& status) { return !status.epochs.empty(); });
  // Both conditions are needed. Nine runs of nine configurations stay one curve a run, since
  // averaging would not reduce their number; nine runs of three configurations become three mean
  // curves.
  if (with_epochs > 8 && std::ranges::any_of(leaderboard.board, [](const Configuration& c) { return c.runs > 1; })) {
    grouped_curves(out, plan, leaderboard);
    section_end(out);
    return;
  }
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
        // Runs are matched by address, so the leaderboard must point into this very plan. With a
        // copy of the plan nothing would match, and the label would fall back to the state in the
        // run's status.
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
  // Dereferenced without a check: call this only when the leaderboard has a halving rule, as
  // write_sweep_report_page does.
  const HalvingRule& rule = *leaderboard.halving;
  section_begin(out, "rungs", "Rungs");
  std::vector<std::vector<std::string>> rows = {{"Rung", "Epoch", "Config", halving_figure_name(rule), "Decision"}};
  for (const RungDecision& d : leaderboard.decisions) {
    // The decision's rung number is an index into rule.rungs, which holds the epoch at which that
    // rung is decided.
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

// Each numeric setting that varies against the figure its importance uses,
// one point a configuration that has it: which values did well, at a glance.
void setting_charts(std::FILE* out, const Leaderboard& leaderboard) {
  for (const SettingImportance& s : leaderboard.importance) {
    // A setting without an importance gets no chart, though it keeps its row in the settings
    // table.
    if (!s.importance) continue;
    std::vector<SettingPoint> points;
    bool positive = true;
    double low = 0.0, high = 0.0;
    for (const Configuration& c : leaderboard.board) {
      const auto& figure = leaderboard.by_accuracy ? c.accuracy.mean : c.loss.mean;
      for (const auto& [name, text] : c.settings) {
        const auto value = name == s.name ? to_real(text) : std::nullopt;
        // Skips the other settings, a value that does not read as a number, and a configuration
        // that has no mean figure yet.
        if (!value || !figure) continue;
        positive = positive && *value > 0.0;
        // The first point sets both limits, so these two lines have to run before the point is
        // added.
        low = points.empty() ? *value : std::min(low, *value);
        high = points.empty() ? *value : std::max(high, *value);
        // The best point is found by address, which works because `c` is a reference into the
        // board and the board's first entry is the top ranked one.
        points.push_back(
            {*value, *figure, "config " + std::to_string(c.config) + ": " + text, &c == &leaderboard.board.front()});
      }
    }
    // A single point shows no relation, so the setting is passed over.
    if (points.size() < 2) continue;
    // A setting searched over a decade or more reads best on a log axis.
    const bool log_x = positive && high >= 10.0 * low;
    setting_chart(out, points, log_x, false, s.name, leaderboard.by_accuracy ? "mean accuracy" : "mean validation loss",
                  s.name + " against each finished configuration's mean figure, the best one larger");
  }
}

// The command of the best run, and each varying setting's importance.
void settings_section(std::FILE* out, const Leaderboard& leaderboard) {
  section_begin(out, "settings", "Settings");
  // A non-empty command is the only guard before the first configuration's best_run is
  // dereferenced, so this relies on best_command returning an empty string when there is no such
  // run.
  if (const std::string command = best_command(leaderboard); !command.empty()) {
    note(out, "The best run, " + leaderboard.board.front().best_run->id +
                  ", trained again alone in an empty folder (the same bytes): " + command);
  }
  if (!leaderboard.importance.empty()) {
    std::vector<std::vector<std::string>> rows = {{"Setting", "Importance", "Configurations", "Best value"}};
    for (const SettingImportance& s : leaderboard.importance) {
      // The sign of `edge` tells where the best value lies in the searched range: above 0 at its
      // top, below 0 at its bottom, 0 in between or not applicable.
      rows.push_back({s.name, s.importance ? fixed(*s.importance, 6) : "-", std::to_string(s.configurations),
                      s.best_value + (s.edge > 0   ? " (the highest searched)"
                                      : s.edge < 0 ? " (the lowest searched)"
                                                   : "")});
    }
    table(out, rows, LastColumn::wraps);
    for (const SettingImportance& s : leaderboard.importance) {
      if (s.edge != 0) {
        note(out, "The best " + s.name + ", " + s.best_value + ", is the " + (s.edge > 0 ? "highest" : "lowest") +
                      " value searched: a wider range may find a better one.");
      }
    }
    note(out, "Importance: the absolute Spearman rank correlation between a setting's value and the configurations' " +
                  std::string(leaderboard.halving ? "figure at the first rung" : "mean ranked figure") +
                  "; 0 is no monotone relation, 1 a perfect one.");
    setting_charts(out, leaderboard);
  }
  section_end(out);
}

// The rate probe's figure against the rate, and the rate and schedule it
// suggests.
void probe_section(std::FILE* out, const RateProbe& probe, bool by_accuracy) {
  section_begin(out, "probe", "Rate probe");
  std::vector<SettingPoint> points;
  // The probe's choice is recognised by comparing `rate` itself, not the number in `value` that
  // places the point on the axis.
  for (const ProbePoint& p : probe.curve)
    points.push_back({p.value, p.figure, p.rate + ": " + fixed(p.figure, 6), p.rate == probe.rate});
  const std::string figure = by_accuracy ? "mean accuracy" : "mean validation loss";
  // The x axis is always logarithmic here, so each probed rate has to be above 0. The points are
  // joined in the order of the probe's curve.
  setting_chart(out, points, true, true, "learning rate", figure,
                "The " + figure + " of each probed learning rate, the best one larger");
  note(out, "Rate probe: " + probe_text(probe) + ".");
  section_end(out);
}

}  // namespace

// Sections that depend on the sweep are left out whole: the rungs without a halving rule, the
// probe when rate_probe returns nothing.
void write_sweep_report_page(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const std::string name = std::filesystem::path(plan.folder).filename().string();
  // A folder written with a trailing slash, such as "sweeps/a/", has an empty file name; the title
  // then shows the folder as given.
  page_begin(out, "Sweep report: " + (name.empty() ? plan.folder : name),
             "Sweep " + plan.folder + ": " + std::to_string(plan.runs.size()) + " runs, " +
                 std::to_string(leaderboard.finished) + " finished");
  std::vector<JointRow> ranked;
  // The rows point into leaderboard.board, whose order gives the ranks. The sweep number 0 is a
  // placeholder, because no sweep names are passed on.
  for (const Configuration& c : leaderboard.board) ranked.push_back({0, &c});
  leaderboard_section(out, ranked, leaderboard.by_accuracy, {});
  unfinished_section(out, std::span(&leaderboard, 1), {});
  if (leaderboard.halving) rungs_section(out, leaderboard);
  settings_section(out, leaderboard);
  if (const auto probe = rate_probe(plan, leaderboard)) probe_section(out, *probe, leaderboard.by_accuracy);
  curves_section(out, plan, leaderboard);
  // Nothing on the page depends on the clock: the same records give the same page.
  page_end(out, std::string("Made by morvane-tool ") + MORVANE_VERSION + " sweep report.");
}

// `plans` and `boards` must have the same length and order, and `rows` must come already ranked,
// with sweep numbers that are valid in both.
void write_joint_report_page(std::FILE* out, std::span<const Plan* const> plans, std::span<const Leaderboard> boards,
                             std::span<const JointRow> rows) {
  std::vector<std::string> names;
  std::size_t runs = 0, finished = 0;
  for (std::size_t n = 0; n < plans.size(); ++n) {
    names.push_back(plans[n]->folder);
    runs += plans[n]->runs.size(), finished += boards[n].finished;
  }
  page_begin(out, "Sweep report: " + std::to_string(plans.size()) + " sweeps ranked together",
             std::to_string(plans.size()) + " sweeps ranked together: " + std::to_string(runs) + " runs, " +
                 std::to_string(finished) + " finished");
  // Needs at least one board. The first board's choice of ranking figure words the whole page,
  // while each curve's best epoch follows its own board, so the boards should agree on it.
  const bool by_accuracy = boards.front().by_accuracy;
  leaderboard_section(out, rows, by_accuracy, names);
  unfinished_section(out, boards, names);
  section_begin(out, "settings", "Best run");
  // Looking at the first row is enough, because configurations without a finished run are ranked
  // last: if the first has no best run, none has.
  if (!rows.empty() && rows.front().configuration->best_run != nullptr) {
    const PlannedRun& best = *rows.front().configuration->best_run;
    note(out, "The best run, " + best.id + " of " + names[rows.front().sweep] +
                  ", trained again alone in an empty folder (the same bytes): " + run_command(best));
  } else {
    note(out, "No run is finished yet.");
  }
  section_end(out);
  section_begin(out, "curves", "Learning curves");
  std::vector<GroupedCurve> curves;
  for (const JointRow& row : rows) {
    // Configuration numbers are looked up within the row's own plan and board, so the same number
    // in two sweeps does not mix their runs; the sweep's name in the label keeps them apart in the
    // legend.
    curves.push_back(configuration_curve(*plans[row.sweep], boards[row.sweep], *row.configuration,
                                         names[row.sweep] + " config " + std::to_string(row.configuration->config)));
  }
  grouped_charts(out, curves, by_accuracy);
  section_end(out);
  page_end(out, std::string("Made by morvane-tool ") + MORVANE_VERSION + " sweep report.");
}
