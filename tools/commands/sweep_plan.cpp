// sweep plan: turns lists of training options into DIR/plan.jsonl, one line
// per run of the grid (configurations x seeds x folds). Every value is
// checked here by `morvane-tool train`'s own reading of its values, so that
// a sweep never fails hours in on a value it could have refused at once.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/file_handle.h"
#include "commands/args.h"
#include "commands/sweep_commands.h"
#include "commands/train_options.h"
#include "io/failure.h"
#include "io/files.h"
#include "io/input_files.h"
#include "io/output.h"
#include "sweep/plan_file.h"

namespace {

constexpr std::string_view COMMAND = "sweep plan";
constexpr std::uint64_t DEFAULT_MAX_RUNS = 1000;

void print_help() {
  std::printf(
      "Usage: morvane-tool sweep plan --input DATA --out DIR [grid] [options]\n"
      "\n"
      "Writes DIR/plan.jsonl: one line per run of the grid, with its id, its\n"
      "configuration, its folder DIR/runs/ID and the exact 'morvane-tool train'\n"
      "arguments to run inside that folder. Every combination of the lists is a run;\n"
      "an option left out keeps train's default.\n"
      "\n"
      "Grid (comma-separated lists):\n"
      "  --learning-rate L,...    e.g. 1e-5,5e-5,1e-4\n"
      "  --label-smoothing S,...  e.g. 0,0.05\n"
      "  --epochs N,...\n"
      "  --patience N,...         early stop after N epochs without a better value\n"
      "  --batch-size N,...       records per step, e.g. 1,64,256\n"
      "  --optimizer NAME,...     sgd, momentum, nesterov, adam, adamw\n"
      "  --weight-decay F,...     e.g. 0,0.01,0.05\n"
      "  --schedule NAME,...      constant, step, cosine, linear, plateau\n"
      "  --seeds S,...            bootstrap fill seeds (train --seed), one run each\n"
      "  --folds K                K-fold cross-validation: K runs, train --folds K --fold k\n"
      "\n"
      "Options given to every run:\n"
      "  --validation-data FILE   validate on FILE instead of a share of DATA\n"
      "  --no-validation          every record trains\n"
      "  --monitor loss|accuracy  what --patience and the best epoch watch\n"
      "  --max-samples N          read at most N records per pass\n"
      "  --shuffle SEED           visit the training records in a shuffled order\n"
      "  --checkpoint-every N     save the state every N records inside an epoch\n"
      "  --warmup-epochs F        climb to each run's rate over the first F epochs\n"
      "  --keep-best              keep each run's best epoch as best.bin\n"
      "  --max-runs N             refuse a grid of more than N runs (default 1000)\n"
      "  -h, --help               this text\n"
      "\n"
      "An existing DIR/plan.jsonl is left as it is when the new plan is the same,\n"
      "and refused when it differs.\n");
}

constexpr KnownOption OPTIONS[] = {
    {"--input", true},           {"--out", true},
    {"--learning-rate", true},   {"--label-smoothing", true},
    {"--epochs", true},          {"--patience", true},
    {"--seeds", true},           {"--folds", true},
    {"--validation-data", true}, {"--no-validation", false},
    {"--monitor", true},         {"--max-samples", true},
    {"--shuffle", true},         {"--checkpoint-every", true},
    {"--keep-best", false},      {"--max-runs", true},
    {"--batch-size", true},      {"--optimizer", true},
    {"--weight-decay", true},    {"--schedule", true},
    {"--warmup-epochs", true},
};

// One option of the grid: its train option, and the values to try (none
// when it was not given: train's default).
struct Dimension {
  std::string_view option;  // "--learning-rate"
  std::vector<std::string> values;
};

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// a * b, held at the largest count instead of wrapping around.
std::uint64_t product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

int refuse(std::string_view option, const std::string& value, const std::string& why) {
  return usage_error(COMMAND, std::string(option) + " '" + value + "' refused: " + why);
}

// Reads a list option into `values`; gives the exit code of a refusal.
std::optional<int> read_list(const ParsedArgs& parsed, std::string_view option, std::vector<std::string>& values) {
  const auto text = parsed.value(option);
  if (!text) return std::nullopt;
  values = split_list(*text);
  for (std::size_t n = 0; n < values.size(); ++n) {
    for (std::size_t m = 0; m < n; ++m) {
      if (values[m] == values[n]) return refuse(option, values[n], "the value is listed twice");
    }
  }
  return std::nullopt;
}

// Whether train takes its arguments `shared` (after "train") with `option`
// `value` added: its own checks, its refusal's line under this command's name.
bool train_takes(const std::vector<std::string>& shared, std::string_view option = {}, const std::string& value = {}) {
  std::vector<std::string> args(shared.begin() + 1, shared.end());
  if (!option.empty()) args.insert(args.end(), {std::string(option), value});
  return check_train_arguments(COMMAND, args);
}

std::string padded(std::uint64_t number, std::size_t width) {
  std::string text = std::to_string(number);
  return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

}  // namespace

int run_sweep_plan(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 0, print_help, parsed)) return *code;
  bool ok = true;
  const std::string_view input = required_option(COMMAND, parsed, "--input", ok);
  const std::string_view out = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;

  // Configurations vary in these; seeds and folds give the runs of each.
  std::vector<Dimension> grid = {{"--learning-rate", {}}, {"--label-smoothing", {}}, {"--epochs", {}},
                                 {"--patience", {}},      {"--batch-size", {}},      {"--optimizer", {}},
                                 {"--weight-decay", {}},  {"--schedule", {}}};
  for (Dimension& dimension : grid) {
    if (auto code = read_list(parsed, dimension.option, dimension.values)) return *code;
  }
  std::vector<std::string> seeds, folds_text;
  if (auto code = read_list(parsed, "--seeds", seeds)) return *code;
  if (auto code = read_list(parsed, "--folds", folds_text)) return *code;
  if (folds_text.size() > 1) return refuse("--folds", std::string(*parsed.value("--folds")), "give one fold count");
  const bool no_validation = parsed.has("--no-validation");
  const auto validation_data = parsed.value("--validation-data");
  const std::uint64_t max_runs = count_option(COMMAND, parsed, "--max-runs", DEFAULT_MAX_RUNS, ok);
  if (!ok) return EXIT_USAGE;

  // The arguments every run shares.
  std::vector<std::string> shared = {
      "train", "--input", absolute_path(std::string(input)), "--output", "model.bin", "--metrics", "metrics.jsonl"};
  if (validation_data) {
    shared.insert(shared.end(), {"--validation-data", absolute_path(std::string(*validation_data))});
  }
  if (no_validation) shared.emplace_back("--no-validation");
  for (std::string_view option : {"--monitor", "--max-samples", "--shuffle", "--checkpoint-every", "--warmup-epochs"}) {
    if (const auto value = parsed.value(option))
      shared.insert(shared.end(), {std::string(option), std::string(*value)});
  }
  if (parsed.has("--keep-best")) shared.insert(shared.end(), {"--keep-best", "best.bin"});
  // Every value as train checks it, beside the options every run shares: a
  // sweep never fails hours in on a value it could have refused at once.
  if (!train_takes(shared)) return EXIT_USAGE;
  for (const Dimension& dimension : grid) {
    for (const std::string& value : dimension.values) {
      if (!train_takes(shared, dimension.option, value)) return EXIT_USAGE;
    }
  }
  for (const std::string& seed : seeds) {
    if (!train_takes(shared, "--seed", seed)) return EXIT_USAGE;
  }
  if (!folds_text.empty() && !train_takes(shared, "--folds", folds_text.front())) return EXIT_USAGE;
  for (std::string_view data : {input, validation_data.value_or(std::string_view())}) {
    if (data.empty()) continue;
    OpenedDataset dataset;
    // The runs read it pass after pass: a pipe cannot serve them.
    if (!open_dataset_reporting(COMMAND, std::string(data).c_str(), dataset, PipeUse::refuse)) return EXIT_USAGE;
  }

  std::uint64_t configurations = 1;
  for (const Dimension& dimension : grid) {
    configurations = product(configurations, std::max<std::size_t>(dimension.values.size(), 1));
  }
  const std::uint64_t fold_count = folds_text.empty() ? 1 : *to_count(folds_text.front());
  const std::uint64_t total = product(product(configurations, std::max<std::size_t>(seeds.size(), 1)), fold_count);
  if (total > max_runs) {
    return usage_error(COMMAND, "the grid has " + std::to_string(total) + " runs, more than --max-runs " +
                                    std::to_string(max_runs) + "; raise --max-runs to plan it");
  }

  const std::size_t width = std::max<std::size_t>(4, std::to_string(total - 1).size());
  std::string text;
  std::uint64_t index = 0;
  for (std::uint64_t config = 0; config < configurations; ++config) {
    PlannedRun base;
    base.config = config;
    base.args = shared;
    std::uint64_t rest = config;
    // The last option of the grid varies fastest.
    std::vector<std::size_t> picks(grid.size(), 0);
    for (std::size_t d = grid.size(); d-- > 0;) {
      const std::size_t size = std::max<std::size_t>(grid[d].values.size(), 1);
      picks[d] = rest % size;
      rest /= size;
    }
    for (std::size_t d = 0; d < grid.size(); ++d) {
      if (grid[d].values.empty()) continue;
      const std::string& value = grid[d].values[picks[d]];
      std::string name(grid[d].option.substr(2));
      for (char& c : name) c = c == '-' ? '_' : c;
      base.settings.emplace_back(name, value);
      base.args.insert(base.args.end(), {std::string(grid[d].option), value});
    }
    for (std::size_t s = 0; s < std::max<std::size_t>(seeds.size(), 1); ++s) {
      for (std::uint64_t fold = 0; fold < fold_count; ++fold) {
        PlannedRun run = base;
        run.id = padded(index++, width);
        run.dir = "runs/" + run.id;
        if (!seeds.empty()) {
          run.seed = seeds[s];
          run.args.insert(run.args.end(), {"--seed", seeds[s]});
        }
        if (!folds_text.empty()) {
          run.fold = fold;
          run.folds = fold_count;
          run.args.insert(run.args.end(), {"--folds", folds_text.front(), "--fold", std::to_string(fold)});
        }
        text += plan_line(run);
        text += '\n';
      }
    }
  }

  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(out), error);
  if (error)
    return report_failure(COMMAND, "cannot make the folder '%.*s': %s", static_cast<int>(out.size()), out.data(),
                          error.message().c_str());
  const std::string path = plan_path(std::string(out));
  std::string existing;
  if (read_whole_file(path, existing)) {
    if (existing == text) {
      std::printf("%s already holds this plan: %llu run%s\n", path.c_str(), static_cast<unsigned long long>(total),
                  total == 1 ? "" : "s");
      return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
    }
    return usage_error(COMMAND, "'" + path + "' already holds another plan; plan into a new folder, or remove it");
  }
  Output file;
  if (!file.open(COMMAND, path)) return EXIT_FAILURE_RUNTIME;
  if (std::fputs(text.c_str(), file.get()) == EOF) return file.write_failed();
  if (!file.commit()) return EXIT_FAILURE_RUNTIME;
  const auto counted = [](std::uint64_t count, const char* one, const char* several) {
    return std::to_string(count) + " " + (count == 1 ? one : several);
  };
  std::printf("Planned %s (%s x %s x %s) in %s\n", counted(total, "run", "runs").c_str(),
              counted(configurations, "configuration", "configurations").c_str(),
              counted(std::max<std::size_t>(seeds.size(), 1), "seed", "seeds").c_str(),
              counted(fold_count, "fold", "folds").c_str(), path.c_str());
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}
