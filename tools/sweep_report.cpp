// sweep report: the leaderboard of a sweep, read from its runs' records.
// Per configuration: each finished run's best validation loss and best
// accuracy (and their epochs), their mean and standard deviation over the
// runs (folds and seeds), and the best run; the best configuration first.
// Then every run that is not finished, and why.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "json.h"
#include "output.h"
#include "sweep_commands.h"
#include "sweep_plan_file.h"
#include "sweep_status.h"

namespace {

constexpr std::string_view COMMAND = "sweep report";
// Kept apart from the failure codes so that a script can tell a complete report on an unfinished
// sweep from a report that was not made.
constexpr int EXIT_UNFINISHED = 3;

// The text is itself the printf format, so a percent sign added to it must be doubled.
void print_help() {
  std::printf(
      "Usage: morvane-tool sweep report DIR [--json | --csv] [--by loss|accuracy] [--out FILE]\n"
      "\n"
      "The leaderboard of the sweep in DIR. For each configuration: its finished runs\n"
      "out of its runs, the mean and standard deviation (over its finished runs: folds\n"
      "and seeds; n-1 in the divisor) of each run's best validation loss and best\n"
      "validation accuracy, and its best run with that run's best epoch. The best\n"
      "configuration comes first: lowest mean loss (or, with --by accuracy, highest\n"
      "mean accuracy); configurations without a finished run come last. Then every\n"
      "run that is not finished: missing (never started), running (a runner holds\n"
      "it), stopped (interrupted or killed; 'sweep run' continues it) or failed,\n"
      "with the reason.\n"
      "\n"
      "Options:\n"
      "  --json        the same as one JSON document\n"
      "  --csv         one CSV row per configuration\n"
      "  --by WHAT     rank by 'loss' (default) or 'accuracy'\n"
      "  --out FILE    write to FILE (replaced whole) instead of standard output\n"
      "  -h, --help    this text\n"
      "\n"
      "Exit codes: 0 every run is finished, 3 the report is written but some run is\n"
      "not finished, 1 unusable plan or failed output, 2 unusable command line.\n");
}

// The flag says whether the option takes a value.
constexpr KnownOption OPTIONS[] = {{"--json", false}, {"--csv", false}, {"--by", true}, {"--out", true}};

// The best of one run's validated epochs (the earliest on a tie).
struct RunBest {
  // The two figures are chosen independently, so they may come from different epochs; an epoch
  // left at 0 beside an empty figure means nothing was found.
  std::optional<double> loss, accuracy;
  std::uint64_t loss_epoch = 0, accuracy_epoch = 0;
};

// The strict comparisons keep the first of equal figures: losses 0.5, 0.4, 0.4 at epochs 1, 2, 3
// give 0.4 at epoch 2. An epoch that lacks a figure takes no part in the search for it.
RunBest best_of(const RunStatus& status) {
  RunBest best;
  for (const EpochFigures& epoch : status.epochs) {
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

// Mean and sample deviation of one figure over a configuration's finished runs.
struct Spread {
  std::size_t count = 0;
  std::optional<double> mean, std_dev;  // std_dev needs two values
};

// Two passes, the mean first and then the squared distances from it: 1, 2, 3 give mean 2, squares
// 1 + 0 + 1 = 2, and a deviation of sqrt(2 / 2) = 1.
Spread spread(const std::vector<double>& values) {
  Spread result;
  result.count = values.size();
  if (values.empty()) return result;
  double sum = 0.0;
  for (double value : values) sum += value;
  result.mean = sum / static_cast<double>(values.size());
  // With a single value the divisor n-1 would be 0, so the deviation stays empty.
  if (values.size() > 1) {
    double squares = 0.0;
    for (double value : values) squares += (value - *result.mean) * (value - *result.mean);
    result.std_dev = std::sqrt(squares / static_cast<double>(values.size() - 1));
  }
  return result;
}

// One row of the leaderboard. The counts, settings and best run are gathered while the plan's runs
// are scanned; the spreads are filled in afterwards, once all the values are known.
struct Configuration {
  std::uint64_t config = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  // finished can exceed the count inside a spread, because a finished run may have recorded no
  // such figure.
  std::size_t runs = 0, finished = 0;
  Spread loss, accuracy;
  // Points into the plan's runs, so the plan must outlive the board and its list of runs must not
  // change.
  const PlannedRun* best_run = nullptr;  // the finished run of the lowest loss (or highest accuracy)
  // Both figures belong to best_run. When ranking by loss, the accuracy here is that run's own
  // best, which another run of the configuration may exceed.
  RunBest best;
};

// A run left out of the averages, with its state and reason; the pointer has the same lifetime
// rule as best_run.
struct Unfinished {
  const PlannedRun* run;
  RunState state;
  std::string reason;
};

std::string settings_text(const Configuration& configuration) {
  std::string text;
  for (const auto& [name, value] : configuration.settings) text += (text.empty() ? "" : " ") + name + "=" + value;
  return text.empty() ? "(train's defaults)" : text;
}

// The dash keeps the column filled when there is no figure, as with the deviation of a single run.
std::string fixed(const std::optional<double>& value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", *value);
  return text;
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a"b,c becomes "a""b,c".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// 17 significant digits are enough to read back exactly the same double. A missing figure is an
// empty field, so it cannot be mistaken for 0.
std::string csv_number(const std::optional<double>& value) {
  if (!value) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", *value);
  return text;
}

void write_text(std::FILE* out, const std::string& folder, std::size_t runs, std::size_t finished,
                const std::vector<Configuration>& board, const std::vector<Unfinished>& unfinished, bool by_accuracy) {
  std::fprintf(out, "Sweep %s: %zu runs, %zu finished\n\n", folder.c_str(), runs, finished);
  // The widths must match those of the row format below or the columns drift apart. They are
  // minimums: a longer value is printed whole and pushes the rest of its line along.
  std::fprintf(out, "%4s  %6s  %5s  %-21s  %-21s  %-8s  %5s  %s\n", "rank", "config", "runs", "val. loss mean +- sd",
               "accuracy mean +- sd", "best run", "epoch", "settings");
  for (std::size_t n = 0; n < board.size(); ++n) {
    const Configuration& c = board[n];
    const std::string runs_text = std::to_string(c.finished) + "/" + std::to_string(c.runs);
    const std::string loss = fixed(c.loss.mean) + " +- " + fixed(c.loss.std_dev);
    const std::string accuracy = fixed(c.accuracy.mean) + " +- " + fixed(c.accuracy.std_dev);
    // Shows the epoch of the figure the board is ranked by, as the best run may have reached its
    // other figure elsewhere.
    const std::string epoch =
        c.best_run != nullptr ? std::to_string(by_accuracy ? c.best.accuracy_epoch : c.best.loss_epoch) : "-";
    std::fprintf(out, "%4zu  %6llu  %5s  %-21s  %-21s  %-8s  %5s  %s\n", n + 1,
                 static_cast<unsigned long long>(c.config), runs_text.c_str(), loss.c_str(), accuracy.c_str(),
                 c.best_run ? c.best_run->id.c_str() : "-", epoch.c_str(), settings_text(c).c_str());
  }
  if (unfinished.empty()) return;
  std::fprintf(out, "\nNot finished:\n");
  for (const Unfinished& u : unfinished) {
    std::fprintf(out, "  %s  %s%s%s\n", u.run->id.c_str(), run_state_name(u.state), u.reason.empty() ? "" : ": ",
                 u.reason.c_str());
  }
}

// Carries the same content as the text report, plus both best epochs. Each begin needs its
// matching end in the order written here, as the nesting of the document follows the order of the
// calls.
void write_json(std::FILE* out, const std::string& folder, std::size_t runs, std::size_t finished,
                const std::vector<Configuration>& board, const std::vector<Unfinished>& unfinished, bool by_accuracy) {
  JsonWriter json(out);
  json.begin_object();
  json.field("sweep", std::string_view(folder)).field("ranked_by", by_accuracy ? "accuracy" : "loss");
  json.field("runs", static_cast<std::uint64_t>(runs)).field("finished", static_cast<std::uint64_t>(finished));
  json.key("configurations").begin_array();
  // Writes null for an absent figure, so every configuration has the same keys.
  auto number = [&json](std::string_view name, const std::optional<double>& value) {
    json.key(name);
    value ? json.value(*value) : json.null();
  };
  for (std::size_t n = 0; n < board.size(); ++n) {
    const Configuration& c = board[n];
    json.begin_object();
    json.field("rank", static_cast<std::uint64_t>(n + 1)).field("config", static_cast<std::uint64_t>(c.config));
    json.key("settings").begin_object();
    for (const auto& [name, value] : c.settings) json.field(name, std::string_view(value));
    json.end_object();
    json.field("runs", static_cast<std::uint64_t>(c.runs)).field("finished", static_cast<std::uint64_t>(c.finished));
    // The commas run the calls from left to right: the object is opened, then both numbers are
    // written into it before end_object closes it.
    json.key("validation_loss").begin_object(), number("mean", c.loss.mean), number("std", c.loss.std_dev);
    json.end_object();
    json.key("accuracy").begin_object(), number("mean", c.accuracy.mean), number("std", c.accuracy.std_dev);
    json.end_object();
    json.key("best");
    if (c.best_run == nullptr) {
      json.null();
    } else {
      json.begin_object().field("run", std::string_view(c.best_run->id));
      number("validation_loss", c.best.loss);
      json.field("validation_loss_epoch", c.best.loss_epoch);
      number("accuracy", c.best.accuracy);
      json.field("accuracy_epoch", c.best.accuracy_epoch);
      json.end_object();
    }
    json.end_object();
  }
  json.end_array();
  json.key("not_finished").begin_array();
  for (const Unfinished& u : unfinished) {
    json.begin_object().field("run", std::string_view(u.run->id)).field("state", run_state_name(u.state));
    json.field("reason", std::string_view(u.reason)).end_object();
  }
  json.end_array();
  json.end_object();
  json.finish();
}

// Makes two passes over the board: the first collects the setting columns, the second writes the
// rows. The columns must be known before the header, since configurations need not share the same
// settings.
void write_csv(std::FILE* out, const std::vector<Configuration>& board, bool by_accuracy) {
  std::vector<std::string> names;  // every setting of the plan, in order of appearance
  for (const Configuration& c : board) {
    for (const auto& [name, value] : c.settings) {
      // A linear search keeps the order of appearance, which a set would lose. The order follows
      // the ranked board, so it can change with the ranking.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::fprintf(out, "rank,config");
  for (const std::string& name : names) std::fprintf(out, ",%s", csv_field(name).c_str());
  std::fprintf(out,
               ",runs,finished,validation_loss_mean,validation_loss_std,accuracy_mean,accuracy_std,best_run,"
               "best_epoch\n");
  for (std::size_t n = 0; n < board.size(); ++n) {
    const Configuration& c = board[n];
    std::fprintf(out, "%zu,%llu", n + 1, static_cast<unsigned long long>(c.config));
    for (const std::string& name : names) {
      // Stays empty when this configuration lacks the setting, which keeps the later columns in
      // place.
      std::string value;
      for (const auto& [setting, text] : c.settings) {
        if (setting == name) value = text;
      }
      std::fprintf(out, ",%s", csv_field(value).c_str());
    }
    // The temporary strings behind these c_str() calls live until the whole fprintf call has
    // ended, so the pointers are valid while it runs.
    std::fprintf(out, ",%zu,%zu,%s,%s,%s,%s,%s,%s\n", c.runs, c.finished, csv_number(c.loss.mean).c_str(),
                 csv_number(c.loss.std_dev).c_str(), csv_number(c.accuracy.mean).c_str(),
                 csv_number(c.accuracy.std_dev).c_str(), c.best_run ? csv_field(c.best_run->id).c_str() : "",
                 c.best_run ? std::to_string(by_accuracy ? c.best.accuracy_epoch : c.best.loss_epoch).c_str() : "");
  }
}

}  // namespace

// Checks the command line, reads the plan, groups the runs by configuration, ranks the groups and
// only then opens the output, so an unusable plan ends the command before the output is opened.
int run_sweep_report(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 1, print_help, parsed)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  if (parsed.has("--json") && parsed.has("--csv")) return usage_error(COMMAND, "give --json or --csv, not both");
  const std::string_view by = parsed.value("--by").value_or("loss");
  if (by != "loss" && by != "accuracy") {
    return usage_error(COMMAND, "--by '" + std::string(by) + "' refused: it must be 'loss' or 'accuracy'");
  }
  const bool by_accuracy = by == "accuracy";
  const std::string folder(parsed.positionals[0]);
  const std::string out(parsed.value("--out").value_or(""));
  if (auto code = check_output_path(COMMAND, out, {plan_path(folder)})) return *code;

  std::string error;
  const auto plan = read_plan(folder, error);
  if (!plan) return report_failure(COMMAND, "%s", error.c_str());

  // Keyed by the configuration's number, so runs of one configuration are grouped even when they
  // are not adjacent in the plan.
  std::map<std::uint64_t, Configuration> by_config;
  // The losses come first in the pair and the accuracies second, one value for each finished run
  // that has the figure.
  std::map<std::uint64_t, std::pair<std::vector<double>, std::vector<double>>> values;
  std::vector<Unfinished> unfinished;
  std::size_t finished = 0;
  for (const PlannedRun& run : plan->runs) {
    Configuration& c = by_config[run.config];
    c.config = run.config;
    // The settings are copied from the configuration's first run in the plan and stand for all its
    // runs.
    if (c.runs++ == 0) c.settings = run.settings;
    const RunStatus status = read_run_status(*plan, run);
    if (status.state != RunState::finished) {
      unfinished.push_back({&run, status.state, status.reason});
      // Unfinished runs still count in c.runs, which gives "2/3" in the text report, but their
      // partial figures stay out of the means and the best run.
      continue;
    }
    ++finished;
    ++c.finished;
    const RunBest best = best_of(status);
    if (best.loss) values[run.config].first.push_back(*best.loss);
    if (best.accuracy) values[run.config].second.push_back(*best.accuracy);
    // Only a strictly better figure replaces the best, so the earlier run in the plan wins a tie.
    // A run with the figure beats a best run without it.
    const bool better = by_accuracy ? best.accuracy && (!c.best.accuracy || *best.accuracy > *c.best.accuracy)
                                    : best.loss && (!c.best.loss || *best.loss < *c.best.loss);
    // The first finished run is taken even without a figure, so a configuration with a finished
    // run has a best run to name.
    if (c.best_run == nullptr || better) {
      c.best_run = &run;
      c.best = best;
    }
  }
  std::vector<Configuration> board;
  for (auto& [config, c] : by_config) {
    // A configuration without values gets an empty pair from the map here, and so a spread with no
    // mean.
    c.loss = spread(values[config].first);
    c.accuracy = spread(values[config].second);
    board.push_back(c);
  }
  // The ranking key: configurations with no value go last, in plan order.
  std::stable_sort(board.begin(), board.end(), [by_accuracy](const Configuration& a, const Configuration& b) {
    const auto& x = by_accuracy ? a.accuracy.mean : a.loss.mean;
    const auto& y = by_accuracy ? b.accuracy.mean : b.loss.mean;
    // With one mean missing, the side that has one goes first. With both missing neither precedes
    // the other, which the sort needs for a consistent order, and the stable sort leaves them by
    // ascending configuration number.
    if (!x || !y) return x.has_value() && !y.has_value();
    return by_accuracy ? *x > *y : *x < *y;
  });

  Output output;
  if (!output.open(COMMAND, out)) return EXIT_FAILURE_RUNTIME;
  if (parsed.has("--json")) {
    write_json(output.get(), folder, plan->runs.size(), finished, board, unfinished, by_accuracy);
  } else if (parsed.has("--csv")) {
    // The CSV has no list of unfinished runs; the runs and finished columns and the exit code are
    // what show them.
    write_csv(output.get(), board, by_accuracy);
  } else {
    write_text(output.get(), folder, plan->runs.size(), finished, board, unfinished, by_accuracy);
  }
  // The stream's error flag is checked before the commit, so output already known to be incomplete
  // is not committed.
  if (std::ferror(output.get())) return output.write_failed();
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  return unfinished.empty() ? EXIT_OK : EXIT_UNFINISHED;
}
