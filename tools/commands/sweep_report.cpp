// sweep report: the leaderboard of a sweep as text, JSON, CSV or an HTML
// page, and an exit code that says whether every run is finished.
#include <algorithm>
#include <cstdio>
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

namespace {

constexpr std::string_view COMMAND = "sweep report";

void print_help() {
  std::printf(
      "Usage: morvane-tool sweep report DIR [--json | --csv | --html] [--by loss|accuracy] [--out FILE]\n"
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
      "value and the ranked figure over the finished configurations.\n"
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

constexpr KnownOption OPTIONS[] = {
    {"--json", false}, {"--csv", false}, {"--html", false}, {"--by", true}, {"--out", true}};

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

std::string csv_number(const std::optional<double>& value) {
  if (!value) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", *value);
  return text;
}

void write_text(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const bool by_accuracy = leaderboard.by_accuracy;
  const std::vector<Configuration>& board = leaderboard.board;
  const std::vector<Unfinished>& unfinished = leaderboard.unfinished;
  std::fprintf(out, "Sweep %s: %zu runs, %zu finished\n\n", plan.folder.c_str(), plan.runs.size(),
               leaderboard.finished);
  std::fprintf(out, "%4s  %6s  %5s  %-21s  %-21s  %-8s  %5s  %s\n", "rank", "config", "runs", "val. loss mean +- sd",
               "accuracy mean +- sd", "best run", "epoch", "settings");
  for (std::size_t n = 0; n < board.size(); ++n) {
    const Configuration& c = board[n];
    const std::string runs_text = std::to_string(c.finished) + "/" + std::to_string(c.runs);
    const std::string loss = fixed(c.loss.mean) + " +- " + fixed(c.loss.std_dev);
    const std::string accuracy = percent(c.accuracy.mean) + " +- " + percent(c.accuracy.std_dev);
    const std::string epoch = c.best_run != nullptr ? std::to_string(ranked_epoch(c, by_accuracy)) : "-";
    std::fprintf(out, "%4zu  %6llu  %5s  %-21s  %-21s  %-8s  %5s  %s\n", n + 1,
                 static_cast<unsigned long long>(c.config), runs_text.c_str(), loss.c_str(), accuracy.c_str(),
                 c.best_run ? c.best_run->id.c_str() : "-", epoch.c_str(), settings_text(c).c_str());
  }
  if (!unfinished.empty()) {
    std::fprintf(out, "\nNot finished:\n");
    for (const Unfinished& u : unfinished) {
      std::fprintf(out, "  %s  %s%s%s\n", u.run->id.c_str(), run_state_name(u.state), u.reason.empty() ? "" : ": ",
                   u.reason.c_str());
    }
  }
  if (const auto& rule = leaderboard.halving) {
    std::fprintf(out, "\nRungs (%s, reduction %llu, by %s):\n", rule->asynchronous ? "asynchronous" : "synchronous",
                 static_cast<unsigned long long>(rule->reduction), halving_figure_name(*rule));
    std::fprintf(out, "  epochs trained: %llu of the %llu of every run to its end (%.1f%%)\n",
                 static_cast<unsigned long long>(leaderboard.epochs_trained),
                 static_cast<unsigned long long>(leaderboard.epochs_planned),
                 leaderboard.epochs_planned == 0 ? 0.0
                                                 : 100.0 * static_cast<double>(leaderboard.epochs_trained) /
                                                       static_cast<double>(leaderboard.epochs_planned));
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
  if (const std::string command = best_command(leaderboard); !command.empty()) {
    std::fprintf(out, "\nBest run %s, alone in an empty folder:\n  %s\n", board.front().best_run->id.c_str(),
                 command.c_str());
  }
  if (!leaderboard.importance.empty()) {
    const std::string figure = leaderboard.halving
                                   ? std::string(halving_figure_name(*leaderboard.halving)) + " at the first rung"
                                   : std::string("mean ") + (by_accuracy ? "accuracy" : "validation loss");
    std::fprintf(out, "\nSettings (importance: |Spearman's rho| with the %s):\n", figure.c_str());
    for (const SettingImportance& s : leaderboard.importance) {
      std::fprintf(out, "  %-18s %8s over %zu configurations; best %s%s\n", s.name.c_str(), fixed(s.importance).c_str(),
                   s.configurations, s.best_value.empty() ? "-" : s.best_value.c_str(),
                   s.edge > 0   ? ", the highest searched"
                   : s.edge < 0 ? ", the lowest searched"
                                : "");
    }
  }
}

void write_json(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard) {
  const bool by_accuracy = leaderboard.by_accuracy;
  const std::vector<Configuration>& board = leaderboard.board;
  JsonWriter json(out);
  json.begin_object();
  json.field("sweep", std::string_view(plan.folder)).field("ranked_by", by_accuracy ? "accuracy" : "loss");
  json.field("runs", static_cast<std::uint64_t>(plan.runs.size()))
      .field("finished", static_cast<std::uint64_t>(leaderboard.finished));
  json.key("configurations").begin_array();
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
  for (const Unfinished& u : leaderboard.unfinished) {
    json.begin_object().field("run", std::string_view(u.run->id)).field("state", run_state_name(u.state));
    json.field("reason", std::string_view(u.reason)).end_object();
  }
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
  if (board.empty() || board.front().best_run == nullptr) {
    json.null();
  } else {
    json.begin_array().value("morvane-tool");
    for (const std::string& arg : board.front().best_run->args) json.value(std::string_view(arg));
    json.end_array();
  }
  json.key("importance").begin_array();
  for (const SettingImportance& s : leaderboard.importance) {
    json.begin_object().field("setting", std::string_view(s.name));
    json.key("importance");
    s.importance ? json.value(*s.importance) : json.null();
    json.field("configurations", static_cast<std::uint64_t>(s.configurations))
        .field("best_value", std::string_view(s.best_value))
        .field("edge", s.edge > 0   ? "highest"
                       : s.edge < 0 ? "lowest"
                                    : "inside")
        .end_object();
  }
  json.end_array();
  json.end_object();
  json.finish();
}

void write_csv(std::FILE* out, const Leaderboard& leaderboard) {
  const bool by_accuracy = leaderboard.by_accuracy;
  const std::vector<Configuration>& board = leaderboard.board;
  std::vector<std::string> names;  // every setting of the plan, in order of appearance
  for (const Configuration& c : board) {
    for (const auto& [name, value] : c.settings) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::fprintf(out, "rank,config");
  for (const std::string& name : names) std::fprintf(out, ",%s", csv_field(name, ',').c_str());
  std::fprintf(out,
               ",runs,finished,validation_loss_mean,validation_loss_std,accuracy_mean,accuracy_std,best_run,"
               "best_epoch%s\n",
               leaderboard.halving ? ",pruned_at_epoch,pruned_figure" : "");
  for (std::size_t n = 0; n < board.size(); ++n) {
    const Configuration& c = board[n];
    std::fprintf(out, "%zu,%llu", n + 1, static_cast<unsigned long long>(c.config));
    for (const std::string& name : names) {
      std::string value;
      for (const auto& [setting, text] : c.settings) {
        if (setting == name) value = text;
      }
      std::fprintf(out, ",%s", csv_field(value, ',').c_str());
    }
    std::fprintf(out, ",%zu,%zu,%s,%s,%s,%s,%s,%s", c.runs, c.finished, csv_number(c.loss.mean).c_str(),
                 csv_number(c.loss.std_dev).c_str(), csv_number(c.accuracy.mean).c_str(),
                 csv_number(c.accuracy.std_dev).c_str(), c.best_run ? csv_field(c.best_run->id, ',').c_str() : "",
                 c.best_run ? std::to_string(ranked_epoch(c, by_accuracy)).c_str() : "");
    if (leaderboard.halving) {
      std::string epoch, figure;
      for (const RungDecision& d : leaderboard.decisions) {
        if (d.config != c.config || d.promoted) continue;
        epoch = std::to_string(leaderboard.halving->rungs[d.rung]);
        figure = csv_number(d.figure);
      }
      std::fprintf(out, ",%s,%s", epoch.c_str(), figure.c_str());
    }
    std::fprintf(out, "\n");
  }
}

}  // namespace

int run_sweep_report(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 1, print_help, parsed, EXIT_CODES)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  if (parsed.has("--json") + parsed.has("--csv") + parsed.has("--html") > 1) {
    return usage_error(COMMAND, "give one of --json, --csv and --html");
  }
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

  const auto halving = read_halving(folder, error);
  if (!halving && !error.empty()) return report_failure(COMMAND, "%s", error.c_str());
  std::vector<RungDecision> decisions;
  if (halving) {
    std::vector<std::uint64_t> configs;
    for (const PlannedRun& run : plan->runs) configs.push_back(run.config);
    const auto read = read_decisions(folder, *halving, configs, error);
    if (!read) return report_failure(COMMAND, "%s", error.c_str());
    decisions = *read;
  }
  const Leaderboard leaderboard = rank_sweep(*plan, by_accuracy, halving, decisions);

  Output output;
  if (!output.open(COMMAND, out)) return EXIT_FAILURE_RUNTIME;
  if (parsed.has("--json")) {
    write_json(output.get(), *plan, leaderboard);
  } else if (parsed.has("--csv")) {
    write_csv(output.get(), leaderboard);
  } else if (parsed.has("--html")) {
    write_sweep_report_page(output.get(), *plan, leaderboard);
  } else {
    write_text(output.get(), *plan, leaderboard);
  }
  if (std::ferror(output.get())) return output.write_failed();
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  if (!out.empty() && out != "-") {
    std::printf("Wrote the leaderboard of %zu configurations to %s\n", leaderboard.board.size(), out.c_str());
  }
  return every_run_done(leaderboard) ? EXIT_OK : EXIT_UNFINISHED;
}
