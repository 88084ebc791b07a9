// sweep report: the leaderboard of a sweep as text, JSON, CSV or an HTML
// page, and an exit code that says whether every run is finished.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/args.h"
#include "commands/sweep_commands.h"
#include "formats/json.h"
#include "io/failure.h"
#include "io/output.h"
#include "pages/sweep_report_page.h"
#include "run/column_names.h"
#include "sweep/leaderboard.h"
#include "sweep/plan_file.h"
#include "sweep/rate_probe.h"
#include "sweep/sweep_data.h"

namespace {

// Reads one or more sweep folders, ranks their configurations and writes the ranking in one of
// four forms. run_sweep_report drives it in a fixed order: check the arguments, read each folder,
// compare the data of several sweeps, rank, then open the output, write and commit. One sweep goes
// to the single writers with its plan and leaderboard, and several go to the joint writers with
// merged rows. Rows hold an index into the sweeps and a pointer to a configuration inside a
// leaderboard, so the leaderboards must outlive them. The writers return nothing, so stream errors
// are looked for once, after the writer is done.
constexpr std::string_view COMMAND = "sweep report";

void print_help() {
  // The text is itself the printf format, so a percent sign added to it has to be doubled.
  std::printf(
      "Usage: morvane-tool sweep report DIR [DIR...] [--json | --csv | --html] [--by loss|accuracy]\n"
      "                                 [--out FILE]\n"
      "\n"
      "The leaderboard of the sweep in DIR. For each configuration: its finished runs\n"
      "out of its runs, the mean and standard deviation (over its finished runs: folds\n"
      "and seeds; n-1 in the divisor) of each run's best validation loss and best\n"
      "validation accuracy, and its best run with that run's best epoch. The best\n"
      "configuration comes first: lowest mean loss (or, with --by accuracy, highest\n"
      "mean accuracy); configurations without a finished run come last. Then every\n"
      "run that is not finished: missing (never started), running (a runner holds\n"
      "it), stopped (interrupted or killed; 'sweep run' continues it) or failed,\n"
      "with the reason, or pruned (stopped at a rung, with the rung and its figure).\n"
      "For a sweep halved at rungs, each rung's decisions. Then the command that\n"
      "trains the best run again alone, and for each setting that varies between\n"
      "configurations its importance: |Spearman's rank correlation| between its\n"
      "value and the ranked figure over the finished configurations. For a sweep\n"
      "whose configurations differ in their learning rate alone (sweep plan\n"
      "--probe-rates), each rate's figure and a suggested rate and schedule: the\n"
      "best rate, with cosine when its best run still improved at its last epoch,\n"
      "else plateau.\n"
      "\n"
      "With several folders, one leaderboard of all their configurations, each row\n"
      "naming its sweep (a tie goes to the sweep named first), their runs that are\n"
      "not finished, and the best run's command. The sweeps must be over the same\n"
      "data (training and validation files of the same size and SHA-256, as their\n"
      "run records name them, else as the files their plans name are now) and\n"
      "monitor the same figure; otherwise nothing is written.\n"
      "\n"
      "Options:\n"
      "  --json        the same as one JSON document\n"
      "  --csv         one CSV row per configuration\n"
      "  --html        one self-contained HTML page: the leaderboard, the runs that\n"
      "                are not finished, and every run's validation curves overlaid\n"
      "  --by WHAT     rank by 'loss' (default) or 'accuracy'\n"
      "  --out FILE    write to FILE (replaced whole) instead of standard output\n"
      "  -h, --help    this text\n");
}

constexpr std::string_view EXIT_CODES =
    "Exit codes: 0 every run is finished or pruned, 1 unusable plan or failed output,\n"
    "2 unusable command line, 3 the report is written but some run is not finished.";

// More folders than anyone ranks together; each is read whole.
constexpr std::size_t MAX_SWEEPS = 64;

// The flag tells whether the option takes a value: --by and --out are read with value(), the other
// three with has().
constexpr KnownOption OPTIONS[] = {
    {"--json", false}, {"--csv", false}, {"--html", false}, {"--by", true}, {"--out", true}};

// Six decimals for the text report, or "-" when there is no figure: 0.25 becomes "0.250000".
std::string fixed(const std::optional<double>& value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", *value);
  return text;
}

// An accuracy (a fraction in the records) in percent, as the other
// commands show it: "83.90%".
std::string percent(const std::optional<double>& value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", *value * 100.0);
  return text;
}

// Seventeen significant digits are enough to read the same double back, so 0.1 is written as
// 0.10000000000000001. A missing figure gives an empty cell, not "-", which keeps the column
// numeric.
std::string csv_number(const std::optional<double>& value) {
  if (!value) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", *value);
  return text;
}

// One leaderboard row a configuration, the best first; `sweeps` names the
// sweep of each row when several are ranked together (empty for one).
void write_board_text(std::FILE* out, const std::vector<JointRow>& rows, bool by_accuracy,
                      const std::vector<std::string>& sweeps) {
  // Starts at the length of the heading "sweep" and grows to the longest name, so headings and
  // rows line up: names of 1 and 10 characters give a width of 10.
  int sweep_width = 5;
  for (const std::string& name : sweeps) sweep_width = std::max(sweep_width, static_cast<int>(name.size()));
  // Prints nothing when one sweep is shown, so the heading can call it without a test of its own.
  const auto sweep_cell = [&](const char* text) {
    if (!sweeps.empty()) std::fprintf(out, "  %-*s", sweep_width, text);
  };
  std::fprintf(out, "%4s", "rank");
  sweep_cell("sweep");
  std::fprintf(out, "  %6s  %5s  %-21s  %-21s  %-8s  %5s  %s\n", "config", "runs", "val. loss mean +- sd",
               "accuracy mean +- sd", "best run", "epoch", "settings");
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Configuration& c = *rows[n].configuration;
    const std::string runs_text = std::to_string(c.finished) + "/" + std::to_string(c.runs);
    // Each half falls back to "-" by itself, so a mean without a deviation reads "0.250000 +- -".
    const std::string loss = fixed(c.loss.mean) + " +- " + fixed(c.loss.std_dev);
    const std::string accuracy = percent(c.accuracy.mean) + " +- " + percent(c.accuracy.std_dev);
    // ranked_epoch is asked only when there is a best run; otherwise the cell shows "-".
    const std::string epoch = c.best_run != nullptr ? std::to_string(ranked_epoch(c, by_accuracy)) : "-";
    // The rank is the position in the rows, counted from 1, so configurations with equal figures
    // still get different ranks.
    std::fprintf(out, "%4zu", n + 1);
    // The test is needed here although sweep_cell has one too: the argument is evaluated first,
    // and indexing an empty name list would be out of bounds.
    if (!sweeps.empty()) sweep_cell(sweeps[rows[n].sweep].c_str());
    std::fprintf(out, "  %6llu  %5s  %-21s  %-21s  %-8s  %5s  %s\n", static_cast<unsigned long long>(c.config),
                 runs_text.c_str(), loss.c_str(), accuracy.c_str(), c.best_run ? c.best_run->id.c_str() : "-",
                 epoch.c_str(), settings_text(c).c_str());
  }
}

// An empty sweep name drops its separator as well, and an empty reason drops the colon. A run "r3"
// that failed for the reason "no memory" gives "  r3  failed: no memory", with the sweep's name
// before "r3" in a joint report.
void write_unfinished_text(std::FILE* out, const Unfinished& u, const std::string& sweep) {
  std::fprintf(out, "  %s%s%s  %s%s%s\n", sweep.c_str(), sweep.empty() ? "" : "  ", u.run->id.c_str(),
               run_state_name(u.state), u.reason.empty() ? "" : ": ", u.reason.c_str());
}

// Gives a single leaderboard the row form that the joint ranking uses, so that both share the
// table and CSV writers. The sweep index is 0 for each row, and the order of the board is kept.
// The rows point into the leaderboard passed in, which must stay alive and unchanged while they
// are used.
std::vector<JointRow> rows_of(const Leaderboard& leaderboard) {
  std::vector<JointRow> rows;
  for (const Configuration& c : leaderboard.board) rows.push_back({0, &c});
  return rows;
}

// Writes the text report of a single sweep. The heading and the table are always printed; the
// sections after them appear only when they have something to show, each starting with its own
// blank line.
void write_text(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const bool by_accuracy = leaderboard.by_accuracy;
  const std::vector<Configuration>& board = leaderboard.board;
  const std::vector<Unfinished>& unfinished = leaderboard.unfinished;
  std::fprintf(out, "Sweep %s: %zu runs, %zu finished\n\n", plan.folder.c_str(), plan.runs.size(),
               leaderboard.finished);
  write_board_text(out, rows_of(leaderboard), by_accuracy, {});
  if (!unfinished.empty()) {
    std::fprintf(out, "\nNot finished:\n");
    for (const Unfinished& u : unfinished) write_unfinished_text(out, u, "");
  }
  // The reference is to the optional itself, so the condition asks whether the sweep has a rule,
  // not whether the rule holds some value.
  if (const auto& rule = leaderboard.halving) {
    std::fprintf(out, "\nRungs (%s, reduction %llu, by %s):\n", rule->asynchronous ? "asynchronous" : "synchronous",
                 static_cast<unsigned long long>(rule->reduction), halving_figure_name(*rule));
    // With no planned epochs the share is printed as 0.0 instead of dividing by zero. 30 epochs
    // trained of 120 planned give 25.0%.
    std::fprintf(out, "  epochs trained: %llu of the %llu of every run to its end (%.1f%%)\n",
                 static_cast<unsigned long long>(leaderboard.epochs_trained),
                 static_cast<unsigned long long>(leaderboard.epochs_planned),
                 leaderboard.epochs_planned == 0 ? 0.0
                                                 : 100.0 * static_cast<double>(leaderboard.epochs_trained) /
                                                       static_cast<double>(leaderboard.epochs_planned));
    // Goes through the whole decision list twice for each rung, first for the promoted and then
    // for the pruned configurations, keeping the list's order within a line. A line without
    // configurations is not printed. The space put before each entry also separates the first from
    // the colon: "rung 0, epoch 5, go on: 3 (0.412000) 7 (0.430000)".
    for (std::size_t k = 0; k < rule->rungs.size(); ++k) {
      for (const bool promoted : {true, false}) {
        std::string configs;
        for (const RungDecision& d : leaderboard.decisions) {
          if (d.rung != k || d.promoted != promoted) continue;
          configs += ' ';
          configs += std::to_string(d.config);
          configs += " (";
          configs += fixed(d.figure);
          configs += ')';
        }
        if (!configs.empty()) {
          std::fprintf(out, "  rung %zu, epoch %d, %s:%s\n", k, rule->rungs[k], promoted ? "go on" : "pruned",
                       configs.c_str());
        }
      }
    }
  }
  // The command's text also stands for the presence of a best run: board.front().best_run is
  // dereferenced without a further test, so best_command must return an empty string when the
  // board is empty or its first configuration has no best run.
  if (const std::string command = best_command(leaderboard); !command.empty()) {
    std::fprintf(out, "\nBest run %s, alone in an empty folder:\n  %s\n", board.front().best_run->id.c_str(),
                 command.c_str());
  }
  // rate_probe gives nothing for a sweep that is not a rate probe, and the section is then left
  // out.
  if (const auto probe = rate_probe(plan, leaderboard)) {
    std::fprintf(out, "\nRate probe (mean %s by learning rate):\n", by_accuracy ? "accuracy" : "validation loss");
    for (const ProbePoint& point : probe->curve) {
      std::fprintf(out, "  %-14s %s\n", point.rate.c_str(), fixed(point.figure).c_str());
    }
    std::fprintf(out, "  %s\n", probe_text(*probe).c_str());
  }
  if (!leaderboard.importance.empty()) {
    // Names the figure the settings were correlated with: for a halved sweep the one at the first
    // rung, otherwise the mean the table is ranked by.
    const std::string figure = leaderboard.halving
                                   ? std::string(halving_figure_name(*leaderboard.halving)) + " at the first rung"
                                   : std::string("mean ") + (by_accuracy ? "accuracy" : "validation loss");
    std::fprintf(out, "\nSettings (importance: |Spearman's rho| with the %s):\n", figure.c_str());
    for (const SettingImportance& s : leaderboard.importance) {
      // The sign of edge tells at which end of the searched values the best one lies; zero adds no
      // remark. A missing importance or best value shows as "-".
      std::fprintf(out, "  %-18s %8s over %zu configurations; best %s%s\n", s.name.c_str(), fixed(s.importance).c_str(),
                   s.configurations, s.best_value.empty() ? "-" : s.best_value.c_str(),
                   s.edge > 0   ? ", the highest searched"
                   : s.edge < 0 ? ", the lowest searched"
                                : "");
    }
  }
}

// One ranked configuration; `sweep` names its sweep when several are ranked together.
void write_configuration_json(JsonWriter& json, std::size_t rank, const Configuration& c, const std::string* sweep) {
  // Writes the key even when the figure is missing, with null as its value, so each configuration
  // object has the same figure fields.
  auto number = [&json](std::string_view name, const std::optional<double>& value) {
    json.key(name);
    value ? json.value(*value) : json.null();
  };
  json.begin_object();
  json.field("rank", static_cast<std::uint64_t>(rank));
  // A null pointer means a single sweep; the field is then absent, not null.
  if (sweep != nullptr) json.field("sweep", std::string_view(*sweep));
  json.field("config", static_cast<std::uint64_t>(c.config));
  json.key("settings").begin_object();
  // Setting values go out as JSON strings, also when they look like numbers, so their text is kept
  // exactly.
  for (const auto& [name, value] : c.settings) json.field(name, std::string_view(value));
  json.end_object();
  json.field("runs", static_cast<std::uint64_t>(c.runs)).field("finished", static_cast<std::uint64_t>(c.finished));
  // The comma operator evaluates from left to right, so the key, the opening brace and the two
  // figures reach the writer in that order.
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
    // Loss and accuracy each carry their own epoch, because one run can have its lowest loss at
    // epoch 7 and its highest accuracy at epoch 9.
    json.field("validation_loss_epoch", c.best.loss_epoch);
    number("accuracy", c.best.accuracy);
    json.field("accuracy_epoch", c.best.accuracy_epoch);
    json.end_object();
  }
  json.end_object();
}

// The reason is written even when it is empty, unlike in the text report; the sweep field is left
// out when the pointer is null.
void write_unfinished_json(JsonWriter& json, const Unfinished& u, const std::string* sweep) {
  json.begin_object();
  if (sweep != nullptr) json.field("sweep", std::string_view(*sweep));
  json.field("run", std::string_view(u.run->id)).field("state", run_state_name(u.state));
  json.field("reason", std::string_view(u.reason)).end_object();
}

// A run's command line as an array of its words, or null.
void write_command_json(JsonWriter& json, const PlannedRun* run) {
  if (run == nullptr) {
    json.null();
    return;
  }
  // Separate words need no shell quoting, so an argument with a space in it stays one element. The
  // program's name comes first, as in an argument vector.
  json.begin_array().value("morvane-tool");
  for (const std::string& arg : run->args) json.value(std::string_view(arg));
  json.end_array();
}

// Writes the JSON document of a single sweep. The "halving" key exists only for a sweep with a
// rule, while "best_command" and "rate_probe" are always there and hold null when there is nothing
// to tell. A reader has to test the first for presence and the other two for null.
void write_json(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const bool by_accuracy = leaderboard.by_accuracy;
  const std::vector<Configuration>& board = leaderboard.board;
  JsonWriter json(out);
  json.begin_object();
  json.field("sweep", std::string_view(plan.folder)).field("ranked_by", by_accuracy ? "accuracy" : "loss");
  json.field("runs", static_cast<std::uint64_t>(plan.runs.size()))
      .field("finished", static_cast<std::uint64_t>(leaderboard.finished));
  json.key("configurations").begin_array();
  for (std::size_t n = 0; n < board.size(); ++n) write_configuration_json(json, n + 1, board[n], nullptr);
  json.end_array();
  json.key("not_finished").begin_array();
  for (const Unfinished& u : leaderboard.unfinished) write_unfinished_json(json, u, nullptr);
  json.end_array();
  if (const auto& rule = leaderboard.halving) {
    json.key("halving").begin_object();
    json.field("mode", rule->asynchronous ? "asynchronous" : "synchronous")
        .field("reduction", rule->reduction)
        .field("monitor", rule->by_accuracy ? "accuracy" : "loss");
    json.key("rungs").begin_array();
    for (const std::int32_t rung : rule->rungs) json.value(static_cast<std::int64_t>(rung));
    json.end_array();
    json.field("pruned_runs", static_cast<std::uint64_t>(leaderboard.pruned))
        .field("epochs_trained", leaderboard.epochs_trained)
        .field("epochs_planned", leaderboard.epochs_planned);
    json.key("decisions").begin_array();
    // A decision stores the index of its rung, and the epoch is looked up in the rule: with rungs
    // at 5 and 15, rung 1 gives epoch 15. The index must therefore belong to this rule's list.
    for (const RungDecision& d : leaderboard.decisions) {
      json.begin_object()
          .field("rung", static_cast<std::uint64_t>(d.rung))
          .field("epoch", static_cast<std::int64_t>(rule->rungs[d.rung]))
          .field("config", d.config)
          .field("figure", d.figure)
          .field("decision", d.promoted ? "promoted" : "pruned")
          .end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.key("best_command");
  // An empty board has no front, so it is tested first; a first configuration without a best run
  // passes null on, and both cases end as null in the document.
  write_command_json(json, board.empty() ? nullptr : board.front().best_run);
  json.key("importance").begin_array();
  for (const SettingImportance& s : leaderboard.importance) {
    json.begin_object().field("setting", std::string_view(s.name));
    json.key("importance");
    s.importance ? json.value(*s.importance) : json.null();
    // The edge is always spelled out here, with "inside" for zero, where the text report stays
    // silent.
    json.field("configurations", static_cast<std::uint64_t>(s.configurations))
        .field("best_value", std::string_view(s.best_value))
        .field("edge", s.edge > 0   ? "highest"
                       : s.edge < 0 ? "lowest"
                                    : "inside")
        .end_object();
  }
  json.end_array();
  // The key is written before the probe is worked out, so both branches below must write a value
  // to keep the document valid.
  json.key("rate_probe");
  if (const auto probe = rate_probe(plan, leaderboard)) {
    json.begin_object().key("curve").begin_array();
    for (const ProbePoint& point : probe->curve) {
      json.begin_object().field("learning_rate", std::string_view(point.rate)).field("figure", point.figure);
      json.end_object();
    }
    json.end_array();
    json.field("learning_rate", std::string_view(probe->rate)).field("schedule", std::string_view(probe->schedule));
    json.field("best_epoch", probe->best_epoch).field("epochs", probe->epochs);
    json.field("edge", probe->edge > 0 ? "highest" : probe->edge < 0 ? "lowest" : "inside").end_object();
  } else {
    json.null();
  }
  json.end_object();
  json.finish();
}

// One row a ranked configuration of `sweeps`; with several sweeps, a column
// names each row's.
void write_csv(std::FILE* out, std::span<const Leaderboard> sweeps, const std::vector<JointRow>& rows,
               const std::vector<std::string>& names_of_sweeps) {
  // Takes the ranking figure from the first leaderboard, so there must be at least one, and they
  // must have been ranked by the same figure.
  const bool by_accuracy = sweeps.front().by_accuracy;
  // One halved sweep is enough to add the two pruning columns. Rows from sweeps without a rule
  // then get two empty cells, so each row has as many cells as the heading.
  const bool halving = std::ranges::any_of(sweeps, [](const Leaderboard& l) { return l.halving.has_value(); });
  std::vector<std::string> names;  // every setting of the plans, in order of appearance
  // Builds the union of the setting names, since configurations, above all from different sweeps,
  // need not have the same ones. Rows with settings lr, width and then lr, drop give the columns
  // lr, width, drop.
  for (const JointRow& row : rows) {
    for (const auto& [name, value] : row.configuration->settings) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::fprintf(out, "rank%s,config", names_of_sweeps.empty() ? "" : ",sweep");
  for (const std::string& name : names) std::fprintf(out, ",%s", csv_field(name, ',').c_str());
  // The order of these headings has to match the order of the cells written for each row below.
  std::fprintf(out,
               ",runs,finished,validation_loss_mean,validation_loss_std,accuracy_mean,accuracy_std,best_run,"
               "best_epoch%s\n",
               halving ? ",pruned_at_epoch,pruned_figure" : "");
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Configuration& c = *rows[n].configuration;
    // Decisions are looked up in the row's own sweep, because a configuration number identifies a
    // configuration only within its sweep.
    const Leaderboard& leaderboard = sweeps[rows[n].sweep];
    std::fprintf(out, "%zu", n + 1);
    if (!names_of_sweeps.empty()) std::fprintf(out, ",%s", csv_field(names_of_sweeps[rows[n].sweep], ',').c_str());
    std::fprintf(out, ",%llu", static_cast<unsigned long long>(c.config));
    for (const std::string& name : names) {
      // Stays empty when this configuration lacks the setting, so the cell is still written and
      // later columns do not shift.
      std::string value;
      for (const auto& [setting, text] : c.settings) {
        if (setting == name) value = text;
      }
      std::fprintf(out, ",%s", csv_field(value, ',').c_str());
    }
    // The temporary strings behind the c_str() calls live until the end of the whole fprintf
    // statement, including those made inside the conditional expressions. Moving one into an
    // earlier pointer variable would leave that pointer dangling.
    std::fprintf(out, ",%zu,%zu,%s,%s,%s,%s,%s,%s", c.runs, c.finished, csv_number(c.loss.mean).c_str(),
                 csv_number(c.loss.std_dev).c_str(), csv_number(c.accuracy.mean).c_str(),
                 csv_number(c.accuracy.std_dev).c_str(), c.best_run ? csv_field(c.best_run->id, ',').c_str() : "",
                 c.best_run ? std::to_string(ranked_epoch(c, by_accuracy)).c_str() : "");
    if (halving) {
      std::string epoch, figure;
      // Looks for this configuration's pruning and passes over promotions; if the list held
      // several, the last would be shown. The test of the rule protects the access to its rungs in
      // the lines below. A configuration that was not pruned keeps both cells empty.
      for (const RungDecision& d : leaderboard.decisions) {
        if (d.config != c.config || d.promoted || !leaderboard.halving) continue;
        epoch = std::to_string(leaderboard.halving->rungs[d.rung]);
        figure = csv_number(d.figure);
      }
      std::fprintf(out, ",%s,%s", epoch.c_str(), figure.c_str());
    }
    std::fprintf(out, "\n");
  }
}

// A sweep as the report reads it: its plan, and its rule and decisions
// when it is halved at rungs.
struct ReadSweep {
  Plan plan;
  std::optional<HalvingRule> halving;
  // Stays empty for a sweep without a rule.
  std::vector<RungDecision> decisions;
};

// Reads the plan first, then the rule, and the decisions only when there is a rule, since reading
// them needs both. An empty result means failure, and the caller reports the text in error. The
// string must be empty on entry, because it is also used to tell a missing rule from a failed
// read.
std::optional<ReadSweep> read_sweep(const std::string& folder, std::string& error) {
  ReadSweep sweep;
  auto plan = read_plan(folder, error);
  if (!plan) return std::nullopt;
  sweep.plan = std::move(*plan);
  sweep.halving = read_halving(folder, error);
  // read_halving returns nothing both for a sweep without a rule and for a failure; only the error
  // text separates the two.
  if (!sweep.halving && !error.empty()) return std::nullopt;
  if (sweep.halving) {
    // Holds one entry for each run in plan order, so a configuration with three runs appears three
    // times.
    std::vector<std::uint64_t> configs;
    for (const PlannedRun& run : sweep.plan.runs) configs.push_back(run.config);
    const auto read = read_decisions(folder, *sweep.halving, configs, error);
    if (!read) return std::nullopt;
    sweep.decisions = *read;
  }
  return sweep;
}

// Writes the text report of several sweeps: totals, one line per sweep, the merged table, the
// unfinished runs and the best run's command. The leaderboards and the names must be in the same
// order, since one index is used for both. Run counts come from the statuses, as the plans are not
// passed in.
void write_joint_text(std::FILE* out, std::span<const Leaderboard> boards, const std::vector<JointRow>& rows,
                      const std::vector<std::string>& names) {
  std::size_t runs = 0, finished = 0;
  for (const Leaderboard& board : boards) runs += board.statuses.size(), finished += board.finished;
  std::fprintf(out, "Sweeps ranked together: %zu sweeps, %zu runs, %zu finished\n", boards.size(), runs, finished);
  for (std::size_t n = 0; n < boards.size(); ++n) {
    std::fprintf(out, "  %s: %zu runs, %zu finished\n", names[n].c_str(), boards[n].statuses.size(),
                 boards[n].finished);
  }
  std::fprintf(out, "\n");
  write_board_text(out, rows, boards.front().by_accuracy, names);
  // The heading is printed once, and only if some sweep has an unfinished run. The runs then
  // follow in the order the sweeps were named, not by rank.
  if (std::ranges::any_of(boards, [](const Leaderboard& board) { return !board.unfinished.empty(); })) {
    std::fprintf(out, "\nNot finished:\n");
    for (std::size_t n = 0; n < boards.size(); ++n) {
      for (const Unfinished& u : boards[n].unfinished) write_unfinished_text(out, u, names[n]);
    }
  }
  // The first row is the best of the merged ranking; if it has no best run, there is no command to
  // show.
  if (!rows.empty() && rows.front().configuration->best_run != nullptr) {
    const PlannedRun& best = *rows.front().configuration->best_run;
    std::fprintf(out, "\nBest run %s of %s, alone in an empty folder:\n  %s\n", best.id.c_str(),
                 names[rows.front().sweep].c_str(), run_command(best).c_str());
  }
}

// Differs from the single document in its shape: a "sweeps" array with the counts of each sweep
// takes the place of the single name and counts, and each configuration and unfinished run names
// its sweep. Halving, importance and rate probe are not part of it.
void write_joint_json(std::FILE* out, std::span<const Leaderboard> boards, const std::vector<JointRow>& rows,
                      const std::vector<std::string>& names) {
  JsonWriter json(out);
  json.begin_object();
  json.key("sweeps").begin_array();
  for (std::size_t n = 0; n < boards.size(); ++n) {
    json.begin_object().field("sweep", std::string_view(names[n]));
    json.field("runs", static_cast<std::uint64_t>(boards[n].statuses.size()))
        .field("finished", static_cast<std::uint64_t>(boards[n].finished))
        .end_object();
  }
  json.end_array();
  json.field("ranked_by", boards.front().by_accuracy ? "accuracy" : "loss");
  json.key("configurations").begin_array();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    write_configuration_json(json, n + 1, *rows[n].configuration, &names[rows[n].sweep]);
  }
  json.end_array();
  json.key("not_finished").begin_array();
  for (std::size_t n = 0; n < boards.size(); ++n) {
    for (const Unfinished& u : boards[n].unfinished) write_unfinished_json(json, u, &names[n]);
  }
  json.end_array();
  json.key("best_command");
  write_command_json(json, rows.empty() ? nullptr : rows.front().configuration->best_run);
  json.end_object();
  json.finish();
}

}  // namespace

// Runs the command and returns its exit code. The output is opened only after the arguments, the
// folders and the comparison of the sweeps have passed, so a failure in one of these leaves an
// existing output file as it was.
int run_sweep_report(std::span<char* const> args) {
  ParsedArgs parsed;
  // A returned code means the command ends here; an empty result means parsing succeeded and the
  // work goes on.
  if (auto code = parse_command(COMMAND, args, OPTIONS, MAX_SWEEPS, print_help, parsed, EXIT_CODES)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  // Adding the three answers counts the formats asked for: --json with --csv gives 2 and is
  // refused, while none gives 0 and means text.
  if (parsed.has("--json") + parsed.has("--csv") + parsed.has("--html") > 1) {
    return usage_error(COMMAND, "give one of --json, --csv and --html");
  }
  const std::string_view by = parsed.value("--by").value_or("loss");
  if (by != "loss" && by != "accuracy") {
    return usage_error(COMMAND, "--by '" + std::string(by) + "' refused: it must be 'loss' or 'accuracy'");
  }
  const bool by_accuracy = by == "accuracy";
  std::vector<std::string> folders, plan_paths;
  for (const std::string_view positional : parsed.positionals) {
    const std::string folder(positional);
    for (const std::string& before : folders) {
      std::error_code ignored;
      // The comparison of names catches a repeated name even when the folder does not exist.
      // equivalent catches two spellings of one folder, such as "s1" and "./s1"; with an error
      // code it returns false on failure instead of throwing, and a missing folder is then
      // reported when it is read.
      if (before == folder || std::filesystem::equivalent(before, folder, ignored)) {
        return usage_error(COMMAND, "the sweep '" + folder + "' is named twice");
      }
    }
    folders.push_back(folder);
    plan_paths.push_back(plan_path(folder));
  }
  const std::string out(parsed.value("--out").value_or(""));
  // Done before the folders are read, so a refused output path ends the command early.
  for (const std::string& path : plan_paths) {
    if (auto code = check_output_path(COMMAND, out, {path})) return *code;
  }

  std::string error;
  std::vector<ReadSweep> sweeps;
  for (const std::string& folder : folders) {
    auto sweep = read_sweep(folder, error);
    // The first folder that cannot be read ends the whole report; the others are not ranked
    // without it.
    if (!sweep) return report_failure(COMMAND, "%s", error.c_str());
    sweeps.push_back(std::move(*sweep));
  }
  const bool joint = sweeps.size() > 1;
  // Ranked together only when their figures mean the same.
  std::optional<SweepData> first;
  // With one sweep the condition is false at once and nothing is compared. Otherwise the first
  // sweep's data is the reference: of three sweeps, the second and the third are each compared
  // with the first, not with each other.
  for (std::size_t n = 0; joint && n < sweeps.size(); ++n) {
    const auto data = sweep_data(sweeps[n].plan, sweeps[n].halving, error);
    if (!data) return report_failure(COMMAND, "%s", error.c_str());
    if (!first) {
      first = data;
    } else if (const auto why = sweeps_differ(*first, *data)) {
      return report_failure(COMMAND, "sweeps '%s' and '%s' cannot be ranked together: %s", folders.front().c_str(),
                            folders[n].c_str(), why->c_str());
    }
  }
  std::vector<Leaderboard> boards;
  for (const ReadSweep& sweep : sweeps) {
    boards.push_back(rank_sweep(sweep.plan, by_accuracy, sweep.halving, sweep.decisions));
  }
  // The rows refer to configurations inside boards, so boards must not be changed from here on.
  const std::vector<JointRow> rows = joint ? rank_together(boards) : rows_of(boards.front());
  // An empty list is the sign for a single sweep, by which the CSV writer leaves out the sweep
  // column.
  const std::vector<std::string> names = joint ? folders : std::vector<std::string>{};

  Output output;
  if (!output.open(COMMAND, out)) return EXIT_FAILURE_RUNTIME;
  const Plan& plan = sweeps.front().plan;
  const Leaderboard& leaderboard = boards.front();
  if (parsed.has("--json")) {
    joint ? write_joint_json(output.get(), boards, rows, names) : write_json(output.get(), plan, leaderboard);
  } else if (parsed.has("--csv")) {
    // One CSV writer serves both cases, as the rows and the names already carry the difference.
    write_csv(output.get(), boards, rows, names);
  } else if (parsed.has("--html")) {
    if (joint) {
      std::vector<const Plan*> plans;
      for (const ReadSweep& sweep : sweeps) plans.push_back(&sweep.plan);
      write_joint_report_page(output.get(), plans, boards, rows);
    } else {
      write_sweep_report_page(output.get(), plan, leaderboard);
    }
  } else {
    joint ? write_joint_text(output.get(), boards, rows, names) : write_text(output.get(), plan, leaderboard);
  }
  // The writers ignore the results of their fprintf calls; the stream's error flag stays set after
  // a failed write, so one test here covers them. It has to come before commit, so that a report
  // known to be incomplete is not put in place.
  if (std::ferror(output.get())) return output.write_failed();
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  // Printed only when the report went to a file. On standard output, which "-" also stands for,
  // the extra line would end up inside the JSON or CSV.
  if (!out.empty() && out != "-") {
    std::printf("Wrote the leaderboard of %zu configurations to %s\n", rows.size(), out.c_str());
  }
  // One sweep with an unfinished run is enough for the unfinished code, even when the others are
  // done. The report has been written by then, so this code does not mean that output failed.
  return std::ranges::all_of(boards, every_run_done) ? EXIT_OK : EXIT_UNFINISHED;
}
