// sweep plan: turns lists of training options, and distributions to draw
// others from, into DIR/plan.jsonl, one line per run (configurations x seeds
// x folds). Every value is checked here as `morvane-tool train` checks it, so
// that a sweep never fails hours in on a value it could have refused at once.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "base/file_handle.h"
#include "base/sizes.h"
#include "commands/args.h"
#include "commands/sweep_commands.h"
#include "commands/train_options.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "sweep/halving.h"
#include "sweep/layout_measure.h"
#include "sweep/plan_cost.h"
#include "sweep/plan_file.h"
#include "sweep/sampling.h"

namespace {

// Turns the command line into training runs in three stages: values are read and tried against
// train's own argument check, the lists, samples, seeds and folds are multiplied out into
// PlannedRun entries, and the result is reconciled with the plan that DIR may already hold.
// run_sweep_plan drives these stages. Most helpers return std::optional<int>: empty means go on, a
// value is the exit code to return at once. The number of runs is bounded before a sample is drawn
// or a run is built. A halving rule is written to disk before the plan that depends on it.
constexpr std::string_view COMMAND = "sweep plan";
constexpr std::uint64_t DEFAULT_MAX_RUNS = 1000;
constexpr std::uint64_t DEFAULT_SAMPLE_SEED = 1;
constexpr std::uint64_t DEFAULT_REDUCTION = 3;
// Stands in for the epochs of runs whose arguments carry no --epochs, in the warm-up check, the
// rung check and the printed cost. It has to equal train's own default, or these are worked out
// for runs of another length.
constexpr std::int32_t TRAIN_DEFAULT_EPOCHS = 10;
constexpr std::int32_t PROBE_EPOCHS = 2;
constexpr double MEASURE_SECONDS = 0.25;  // each layout's share of --measure-pace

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
      "Samples (each sample is a configuration, with every point of the grid):\n"
      "  --sample NAME=DIST       draw train's option --NAME from DIST: uniform:A:B,\n"
      "                           log-uniform:A:B, int:A:B or choice:V,W,...\n"
      "                           (e.g. learning-rate=log-uniform:1e-5:1e-3); once\n"
      "                           per option\n"
      "  --samples N              how many samples to draw\n"
      "  --sample-seed S          the seed of the draws (default 1): the same seed\n"
      "                           and space give the same plan on every machine\n"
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
      "Rate probe:\n"
      "  --probe-rates LOW:HIGH   plan one short run per rate 1eN and 3eN from LOW to\n"
      "                           HIGH (powers of ten, e.g. 1e-5:1e-2), of 2 epochs\n"
      "                           unless --epochs says otherwise; 'sweep report'\n"
      "                           then suggests a rate and a schedule\n"
      "Successive halving (see 'sweep run --help'):\n"
      "  --rungs E,...            the epochs at which the configurations are compared\n"
      "  --reduction F            1 in F goes on at each rung, at least 2 (default 3)\n"
      "  --asynchronous           go on as soon as a configuration is among the best\n"
      "                           so far, instead of when every one reached the rung\n"
      "\n"
      "  --max-runs N             refuse a plan of more than N runs (default 1000)\n"
      "  --pace R                 records a second the sweep's runs train together\n"
      "                           (as 'sweep run' or scripts/bench-sweep.sh measures\n"
      "                           it): the printed cost then has a time\n"
      "  --measure-pace           measure that pace instead, a few seconds: the first\n"
      "                           run's step on a prefix of DATA in the layouts\n"
      "                           'sweep run' measures, the one it would choose\n"
      "  --add                    add this plan's runs to the sweep already in DIR\n"
      "  -h, --help               this text\n"
      "\n"
      "An existing DIR/plan.jsonl is left as it is when the new plan is the same,\n"
      "grows when the new plan only adds runs after its own (more --samples), and\n"
      "is refused when it differs otherwise. With --add the new runs (those not in\n"
      "the plan yet) follow the existing ones; the sweep in DIR must train on the\n"
      "same data with the same options given to every run.\n");
}

// True marks an option followed by a value, false a bare flag.
constexpr KnownOption OPTIONS[] = {
    {"--input", true},
    {"--out", true},
    {"--learning-rate", true},
    {"--label-smoothing", true},
    {"--epochs", true},
    {"--patience", true},
    {"--seeds", true},
    {"--folds", true},
    {"--validation-data", true},
    {"--no-validation", false},
    {"--monitor", true},
    {"--max-samples", true},
    {"--shuffle", true},
    {"--checkpoint-every", true},
    {"--keep-best", false},
    {"--max-runs", true},
    {"--batch-size", true},
    {"--optimizer", true},
    {"--weight-decay", true},
    {"--schedule", true},
    {"--warmup-epochs", true},
    {"--sample", true},
    {"--samples", true},
    {"--sample-seed", true},
    {"--add", false},
    {"--rungs", true},
    {"--reduction", true},
    {"--asynchronous", false},
    {"--probe-rates", true},
    {"--pace", true},
    {"--measure-pace", false},
};

// train's options that the plan sets itself, or gives every run alike: they
// cannot be drawn.
constexpr std::string_view PLANNED_OPTIONS[] = {
    "--input",     "--output", "--metrics", "--threads",         "--folds",     "--fold",
    "--keep-best", "--seed",   "--monitor", "--validation-data", "--stop-after"};

// One option of the grid: its train option, and the values to try (none
// when it was not given: train's default).
struct Dimension {
  std::string_view option;  // "--learning-rate"
  // Kept as the text that was typed, so the argument written to the plan is the very text that was
  // checked.
  std::vector<std::string> values;
};

// Empty items are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty item. The
// result therefore holds at least one item, which lets callers use front() and back(), and a stray
// comma reaches the value check as an empty value instead of vanishing.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // After the last comma `comma` is npos, and the huge count that results is cut by substr to
    // what is left of the text.
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Whether train takes its arguments `shared` (after "train") with `option`
// `value` added: its own checks, its refusal's line under this command's name.
bool train_takes(const std::vector<std::string>& shared, std::string_view option = {}, const std::string& value = {}) {
  // Skipping the first element needs a `shared` that is not empty; run_sweep_plan starts it with
  // "train".
  std::vector<std::string> args(shared.begin() + 1, shared.end());
  if (!option.empty()) args.insert(args.end(), {std::string(option), value});
  return check_train_arguments(COMMAND, args);
}

// a * b, held at the largest count instead of wrapping around.
std::uint64_t product(std::uint64_t a, std::uint64_t b) {
  // The division finds the overflow before multiplying, and b is tested first so that nothing is
  // divided by zero. A product held at the maximum still compares as larger than any smaller
  // --max-runs, where a wrapped one could look like a small plan.
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

int refuse(std::string_view option, const std::string& value, const std::string& why) {
  return usage_error(COMMAND, std::string(option) + " '" + value + "' refused: " + why);
}

// The halving rule of --rungs, --reduction and --asynchronous, checked
// against the epochs each configuration trains; gives the exit code of a
// refusal. `epochs` are the epoch counts the configurations take.
std::optional<int> read_halving_rule(const ParsedArgs& parsed, const std::vector<std::string>& epochs,
                                     bool patience_given, bool no_validation, std::optional<HalvingRule>& rule) {
  // An empty return means either that there is no --rungs or that the rule was read; `rule` tells
  // the two apart, because it is set only at the end, once every check has passed.
  const auto rungs = parsed.value("--rungs");
  if (!rungs) {
    for (std::string_view option : {"--reduction", "--asynchronous"}) {
      if (parsed.has(option)) return usage_error(COMMAND, std::string(option) + " goes with --rungs");
    }
    return std::nullopt;
  }
  if (no_validation)
    return usage_error(COMMAND, "--rungs compares validation figures; it cannot go with --no-validation");
  if (patience_given) {
    return usage_error(COMMAND, "--rungs stops runs at its own rungs; it cannot go with --patience");
  }
  HalvingRule made;
  for (const std::string& text : split_list(*rungs)) {
    const auto epoch = to_count(text);
    // The upper bound keeps the cast to std::int32_t below from changing the value.
    if (!epoch || *epoch < 1 || *epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return refuse("--rungs", text, "a rung must be a whole number of epochs from 1");
    }
    // Equal rungs are refused as well: 2,4,4 stops at the second 4. The last rung is thus the
    // largest, which the check against the epochs relies on.
    if (!made.rungs.empty() && *epoch <= static_cast<std::uint64_t>(made.rungs.back())) {
      return refuse("--rungs", text, "the rungs must be increasing epochs");
    }
    made.rungs.push_back(static_cast<std::int32_t>(*epoch));
  }
  for (const std::string& text : epochs) {
    // Comparing the last rung is enough, as it is the largest: rungs 2,4,8 with an epoch count of
    // 6 are refused because 8 > 6. The counts have passed train's check or are the default written
    // out, so to_count is dereferenced without a test.
    if (static_cast<std::uint64_t>(made.rungs.back()) > *to_count(text)) {
      return refuse("--rungs", std::string(*rungs),
                    "rung " + std::to_string(made.rungs.back()) + " is past --epochs " + text);
    }
  }
  if (const auto reduction = parsed.value("--reduction")) {
    const auto factor = to_count(*reduction);
    if (!factor || *factor < 2) {
      return refuse("--reduction", std::string(*reduction), "a reduction factor must be a whole number of at least 2");
    }
    made.reduction = *factor;
  } else {
    made.reduction = DEFAULT_REDUCTION;
  }
  made.asynchronous = parsed.has("--asynchronous");
  // This compares two optionals, so a --monitor that was not given yields false, just as "loss"
  // does.
  made.by_accuracy = parsed.value("--monitor") == std::optional<std::string_view>("accuracy");
  rule = made;
  return std::nullopt;
}

// The exponent of a power of ten as train reads it ("1e-5", "0.001"), or
// nothing.
std::optional<int> power_of_ten(std::string_view text) {
  const auto value = to_real(text);
  // The test comes after the cast to float, so a positive number too small for a float becomes 0
  // and is refused. Written as a negated comparison, it refuses NaN too.
  if (!value || !(static_cast<float>(*value) > 0.0f)) return std::nullopt;
  for (int exponent = -38; exponent <= 38; ++exponent) {
    // Comparing as floats makes different spellings of one power agree: "0.001" and "1e-3" both
    // give -3, while "2e-3" matches no exponent and falls through to nothing. 1e38 is the largest
    // power of ten a float can hold.
    if (static_cast<float>(*to_real("1e" + std::to_string(exponent))) == static_cast<float>(*value)) return exponent;
  }
  return std::nullopt;
}

// The rates of --probe-rates LOW:HIGH: 1eN and 3eN for each N from LOW's
// exponent, up to HIGH; plain text, so that every machine plans the same.
std::optional<int> read_probe_rates(std::string_view text, const std::vector<std::string>& shared,
                                    std::vector<std::string>& rates) {
  const std::size_t colon = text.find(':');
  // Without a colon both ends are empty, so a missing colon, an end that is no power of ten and a
  // pair that is equal or reversed all meet the one refusal below.
  const auto low = colon == std::string_view::npos ? std::nullopt : power_of_ten(text.substr(0, colon));
  const auto high = colon == std::string_view::npos ? std::nullopt : power_of_ten(text.substr(colon + 1));
  if (!low || !high || *low >= *high) {
    return refuse("--probe-rates", std::string(text),
                  "give LOW:HIGH, two powers of ten with LOW below HIGH, as in 1e-5:1e-2");
  }
  for (int exponent = *low; exponent <= *high; ++exponent) {
    rates.push_back("1e" + std::to_string(exponent));
    // HIGH closes the list, so it gets no 3eN of its own: 1e-5:1e-3 gives 1e-5, 3e-5, 1e-4, 3e-4,
    // 1e-3.
    if (exponent < *high) rates.push_back("3e" + std::to_string(exponent));
  }
  for (const std::string& rate : rates) {
    // Only the code is returned, since train's check has already printed why it refused the value.
    if (!train_takes(shared, "--learning-rate", rate)) return EXIT_USAGE;
  }
  return std::nullopt;
}

// Reads a list option into `values`, each checked as train's `train_option`
// beside `shared`; gives the exit code of a refusal.
std::optional<int> read_list(const ParsedArgs& parsed, std::string_view option, std::string_view train_option,
                             const std::vector<std::string>& shared, std::vector<std::string>& values) {
  // An option that was not given leaves `values` empty, which the rest of the plan reads as
  // train's default. `option` and `train_option` differ for --seeds, whose items are each checked
  // as train's --seed.
  const auto text = parsed.value(option);
  if (!text) return std::nullopt;
  values = split_list(*text);
  for (std::size_t n = 0; n < values.size(); ++n) {
    if (!train_takes(shared, train_option, values[n])) return EXIT_USAGE;
    for (std::size_t m = 0; m < n; ++m) {
      // Values are compared as text, so the same text twice is refused, as it would plan two runs
      // with equal arguments, while 0.1 and 0.10 count as two values.
      if (values[m] == values[n]) return refuse(option, values[n], "the value is listed twice");
    }
  }
  return std::nullopt;
}

// Each run is started inside its own folder, where a relative path would lead somewhere else.
// Normalizing works on the text alone, without following links: data/../x.bin given in /work
// becomes /work/x.bin. It also lets two such spellings compare equal when --add matches arguments.
std::string absolute_path(std::string_view path) {
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

std::string padded(std::uint64_t number, std::size_t width) {
  std::string text = std::to_string(number);
  // padded(7, 4) gives "0007"; a number already wider than `width` comes back whole. The
  // comparison before the subtraction keeps the unsigned difference from wrapping.
  return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// Never waits on a pipe at the path: only a regular file is read.
bool read_file(const std::string& path, std::string& text) {
  bool not_regular = false;
  const FileHandle file = open_regular_file(path.c_str(), not_regular);
  // For run_sweep_plan this false means that there is no plan yet, and a new one is made. An empty
  // file that opens gives true and adds no text.
  if (!file) return false;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  return true;
}

// One option drawn for every sample: its train option, the distribution as
// given, and the values drawn, one a sample.
struct SampledOption {
  std::string option;  // "--learning-rate"
  std::string text;    // "learning-rate=log-uniform:1e-5:1e-3"
  Distribution distribution;
  // Indexed by the sample's number, which run_sweep_plan gets as config / grid_points. It stays
  // empty until draw_samples fills it.
  std::vector<std::string> values;
};

// Reads every --sample and checks its bounds as train checks a value; gives
// the exit code of a refusal.
std::optional<int> read_samples(const ParsedArgs& parsed, const std::vector<Dimension>& grid,
                                const std::vector<std::string>& shared, std::vector<SampledOption>& sampled) {
  // Walks the raw entries because --sample may be given several times. The order they are given in
  // is the order of the drawn arguments in every run.
  for (const auto& entry : parsed.values) {
    if (entry.first != "--sample") continue;
    const auto& text = entry.second;
    auto refused = [&text](const std::string& why) {
      return usage_error(COMMAND, "--sample '" + std::string(text) + "' refused: " + why);
    };
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return refused("give NAME=DISTRIBUTION, as in learning-rate=log-uniform:1e-5:1e-3");
    }
    const std::string option = "--" + std::string(text.substr(0, equals));
    if (!is_train_value_option(option)) return refused("train has no option " + option + " that takes a value");
    if (std::ranges::find(PLANNED_OPTIONS, std::string_view(option)) != std::end(PLANNED_OPTIONS)) {
      return refused(option + " cannot be drawn: the plan or the runner sets it");
    }
    // A drawn option that also has a list would appear twice in a run's arguments. The grid must
    // be filled before this call, so that rates put there by --probe-rates are caught too.
    for (const Dimension& dimension : grid) {
      if (dimension.option == option && !dimension.values.empty())
        return refused(option + " is a list of the grid too");
    }
    // Covers the options passed to every run that PLANNED_OPTIONS does not name, such as
    // --max-samples or --warmup-epochs.
    if (parsed.has(option)) return refused(option + " is given to every run too");
    for (const SampledOption& earlier : sampled) {
      if (earlier.option == option) return refused(option + " is drawn by an earlier --sample");
    }
    std::string error;
    const auto distribution = parse_distribution(text.substr(equals + 1), error);
    if (!distribution) return refused(error);
    // Trying the bounds refuses a range that train cannot take before anything is drawn;
    // draw_samples still checks each drawn value.
    for (const std::string& bound : distribution->bounds) {
      if (!train_takes(shared, option, bound)) return EXIT_USAGE;
    }
    sampled.push_back({option, std::string(text), *distribution, {}});
  }
  return std::nullopt;
}

// Draws `count` values of each sampled option and checks each as train would.
std::optional<int> draw_samples(std::vector<SampledOption>& sampled, const std::vector<std::string>& shared,
                                std::uint64_t seed, std::uint64_t count) {
  for (SampledOption& option : sampled) {
    // Each option is drawn by a call of its own, from its name without the dashes, the seed and
    // the count. For a larger --samples to extend an earlier plan, the values already drawn must
    // come out the same under the larger count.
    option.values = draw_values(option.distribution, std::string_view(option.option).substr(2), seed, count);
    for (const std::string& value : option.values) {
      if (!train_takes(shared, option.option, value)) return EXIT_USAGE;
    }
  }
  return std::nullopt;
}

// The setting's name in the plan: the option without its dashes, '-' as '_'.
std::string setting_name(std::string_view option) {
  // "--learning-rate" becomes "learning_rate". The option needs its two leading characters, since
  // substr(2) throws on a shorter text.
  std::string name(option.substr(2));
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// Every line ends in a newline, the last one included. run_sweep_plan counts on that: the number
// of newlines is the number of runs, and a plan that is the beginning of another ends at a line's
// end.
std::string plan_text(const std::vector<PlannedRun>& runs) {
  std::string text;
  for (const PlannedRun& run : runs) {
    text += plan_line(run);
    text += '\n';
  }
  return text;
}

// A run's folder that is already there holds a run of some other plan: the
// new run would take its files for its own.
std::optional<int> refuse_foreign_folders(std::string_view out, const std::vector<PlannedRun>& runs) {
  // Expects only the runs that are new to the plan, because the folders of runs planned earlier
  // may rightly exist. The caller removes those from `runs` first.
  for (const PlannedRun& run : runs) {
    const std::filesystem::path folder = std::filesystem::path(out) / run.dir;
    std::error_code error;
    if (std::filesystem::exists(folder, error)) {
      std::string line = "'";
      line += folder.string();
      line +=
          "' is there already but is no run of the plan: it belongs to another sweep; remove it, or plan into "
          "a new folder";
      return usage_error(COMMAND, line);
    }
  }
  return std::nullopt;
}

}  // namespace

// Up to create_directories this function only reads, checks and computes, so a refused option
// leaves no folder behind. Later refusals concern what DIR already holds.
int run_sweep_plan(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 0, print_help, parsed)) return *code;
  bool ok = true;
  const std::string_view input = required_option(COMMAND, parsed, "--input", ok);
  const std::string_view out = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;

  // The arguments every run shares; every value is checked beside them as
  // train checks it. The warm-up is checked against each run's epochs below.
  std::vector<std::string> shared = {"train",     "--input",   absolute_path(input), "--output",
                                     "model.bin", "--metrics", "metrics.jsonl"};
  const auto validation_data = parsed.value("--validation-data");
  if (validation_data) {
    shared.insert(shared.end(), {"--validation-data", absolute_path(*validation_data)});
  }
  if (parsed.has("--no-validation")) shared.emplace_back("--no-validation");
  // The options are added in this fixed order, whatever their order on the command line. Comparing
  // a plan with the one on disk, and the comparison of `shared` with old runs under --add, both
  // depend on equal requests giving equal arguments.
  for (std::string_view option : {"--monitor", "--max-samples", "--shuffle", "--checkpoint-every"}) {
    if (const auto value = parsed.value(option))
      shared.insert(shared.end(), {std::string(option), std::string(*value)});
  }
  if (parsed.has("--keep-best")) shared.insert(shared.end(), {"--keep-best", "best.bin"});
  // Copied before the warm-up joins `shared`, because single values are tried beside `checked`
  // without the run's epochs. A warm-up of 12 would be refused against train's default of 10
  // epochs, though a run with --epochs 20 can take it.
  const std::vector<std::string> checked = shared;
  if (!train_takes(checked)) return EXIT_USAGE;
  const auto warmup = parsed.value("--warmup-epochs");
  if (warmup) shared.insert(shared.end(), {"--warmup-epochs", std::string(*warmup)});

  // Configurations vary in these and in the sampled options; seeds and
  // folds give the runs of each.
  std::vector<Dimension> grid = {{"--learning-rate", {}}, {"--label-smoothing", {}}, {"--epochs", {}},
                                 {"--patience", {}},      {"--batch-size", {}},      {"--optimizer", {}},
                                 {"--weight-decay", {}},  {"--schedule", {}}};
  // The positions in `grid` matter: 0 (rate), 2 (epochs), 3 (patience) and 7 (schedule) are used
  // as fixed indices below, and the order also decides the order of the runs and of their
  // arguments.
  for (Dimension& dimension : grid) {
    if (auto code = read_list(parsed, dimension.option, dimension.option, checked, dimension.values)) return *code;
  }
  if (const auto probe = parsed.value("--probe-rates")) {
    if (parsed.has("--learning-rate"))
      return usage_error(COMMAND, "--probe-rates plans the rates; it cannot go with --learning-rate");
    if (auto code = read_probe_rates(*probe, checked, grid[0].values)) return *code;
    // A short run is enough to rank the rates.
    const bool epochs_drawn = std::ranges::any_of(parsed.values, [](const auto& given) {
      return given.first == "--sample" && given.second.starts_with("epochs=");
    });
    // The samples have not been read at this point, so the raw --sample text was searched for
    // epochs. Filling the list beside drawn epochs would make read_samples refuse that sample as a
    // list of the grid too.
    if (grid[2].values.empty() && !epochs_drawn) grid[2].values.push_back(std::to_string(PROBE_EPOCHS));
  }
  std::vector<std::string> seeds, folds_text;
  if (auto code = read_list(parsed, "--seeds", "--seed", checked, seeds)) return *code;
  // Read as a list only to share the checks of read_list; the next line allows a single item.
  if (auto code = read_list(parsed, "--folds", "--folds", checked, folds_text)) return *code;
  if (folds_text.size() > 1) return refuse("--folds", std::string(*parsed.value("--folds")), "give one fold count");
  std::vector<SampledOption> sampled;
  if (auto code = read_samples(parsed, grid, checked, sampled)) return *code;
  const auto samples_text = parsed.value("--samples");
  // The two sides differ exactly when one of --sample and --samples is given without the other.
  if (sampled.empty() != !samples_text) {
    return usage_error(COMMAND, sampled.empty() ? "--samples draws from the distributions of --sample; give one"
                                                : "--sample needs --samples N, the number of samples to draw");
  }
  const std::uint64_t sample_count = count_option(COMMAND, parsed, "--samples", 0, ok);
  const std::uint64_t sample_seed = count_option(COMMAND, parsed, "--sample-seed", DEFAULT_SAMPLE_SEED, ok);
  if (!ok) return EXIT_USAGE;
  // The count is also 0 when --samples is absent, so only the presence of its text shows that a 0
  // was asked for.
  if (samples_text && sample_count == 0) {
    return refuse("--samples", std::string(*samples_text), "it must be a whole number of at least 1");
  }
  // Patience can come from a list or from a draw; either way --no-validation and --rungs refuse
  // it.
  const bool patience_given = !grid[3].values.empty() || std::ranges::any_of(sampled, [](const SampledOption& option) {
    return option.option == "--patience";
  });
  const bool no_validation = parsed.has("--no-validation");
  if (no_validation) {
    // What train refuses beside --no-validation, in train's order.
    const bool given[] = {parsed.has("--keep-best"), patience_given, parsed.has("--monitor"),
                          validation_data.has_value(), !folds_text.empty()};
    const char* names[] = {"--keep-best", "--patience", "--monitor", "--validation-data", "--folds"};
    // The first option given, in this order, is the one named in the message. `given` and `names`
    // are matched by position and must be changed together.
    for (std::size_t n = 0; n < std::size(names); ++n) {
      if (given[n]) {
        return usage_error(COMMAND,
                           "--no-validation leaves nothing to validate on; it cannot go with " + std::string(names[n]));
      }
    }
  }
  if (no_validation) {
    for (const std::string& schedule : grid[7].values) {
      if (schedule == "plateau") return refuse("--schedule", schedule, "plateau needs a validation to watch");
    }
  }
  if (validation_data && !folds_text.empty()) {
    return usage_error(COMMAND, "--folds validates on a share of the input; it cannot go with --validation-data");
  }
  std::optional<double> pace;
  if (parsed.has("--pace") && parsed.has("--measure-pace")) {
    return usage_error(COMMAND, "--measure-pace measures the pace that --pace gives; give one of them");
  }
  if (const auto text = parsed.value("--pace")) {
    pace = to_real(*text);
    if (!pace || !std::isfinite(*pace) || *pace <= 0.0) {
      return refuse("--pace", std::string(*text), "it must be a finite number of records a second above 0");
    }
  }
  std::uint64_t records = 0;  // read in one epoch: the input (capped by --max-samples) and the validation file
  for (std::string_view data : {input, validation_data.value_or(std::string_view())}) {
    if (data.empty()) continue;
    OpenedDataset dataset;
    // The runs read it pass after pass: a pipe cannot serve them.
    if (!open_dataset_reporting(COMMAND, std::string(data).c_str(), dataset, PipeUse::refuse)) return EXIT_USAGE;
    std::error_code unused;
    const std::uintmax_t bytes = std::filesystem::file_size(std::filesystem::path(data), unused);
    // A file no longer than its header counts as no records, since the unsigned subtraction would
    // wrap otherwise. The division drops a part record at the end.
    std::uint64_t count = bytes > sizeof(DatasetHeader) ? (bytes - sizeof(DatasetHeader)) / RECORD_BYTES : 0;
    // The cap applies to the input, and a --max-samples of 0 sets none: 5000 records count as 1000
    // under --max-samples 1000 and as 5000 under 0. The text passed train's check above, so
    // to_count is dereferenced directly.
    if (const auto most = parsed.value("--max-samples"); most && data == input && *to_count(*most) > 0) {
      count = std::min(count, *to_count(*most));
    }
    records += count;
  }

  std::uint64_t grid_points = 1;
  for (const Dimension& dimension : grid) {
    // An option without values counts as one choice, so that it does not turn the product into 0:
    // 3 rates and 2 batch sizes, with the other six options left out, make 6 points.
    grid_points = product(grid_points, std::max<std::size_t>(dimension.values.size(), 1));
  }
  const std::uint64_t configurations = product(grid_points, std::max<std::uint64_t>(sample_count, 1));
  const std::uint64_t fold_count = folds_text.empty() ? 1 : *to_count(folds_text.front());
  // With 6 grid points, 4 samples, 2 seeds and 5 folds there are 24 configurations and 240 runs.
  const std::uint64_t total = product(product(configurations, std::max<std::size_t>(seeds.size(), 1)), fold_count);
  const std::uint64_t max_runs = count_option(COMMAND, parsed, "--max-runs", DEFAULT_MAX_RUNS, ok);
  if (!ok) return EXIT_USAGE;
  // Refusing here, before the samples are drawn and the runs are built, keeps an enormous product
  // from costing time or memory.
  if (total > max_runs) {
    return usage_error(COMMAND, "the plan has " + std::to_string(total) + " runs, more than --max-runs " +
                                    std::to_string(max_runs) + "; raise --max-runs to plan it");
  }
  if (auto code = draw_samples(sampled, checked, sample_seed, sample_count)) return *code;
  std::vector<std::string> epoch_counts = grid[2].values;
  for (const SampledOption& option : sampled) {
    // Drawn epochs take the place of the list; the two cannot both be present, because
    // read_samples refuses an option that has a list.
    if (option.option == "--epochs") epoch_counts = option.values;
  }
  if (epoch_counts.empty()) epoch_counts.push_back(std::to_string(TRAIN_DEFAULT_EPOCHS));
  if (warmup) {
    // Train takes a warm-up of at most its run's epochs.
    for (const std::string& count : epoch_counts) {
      std::vector<std::string> with_epochs = checked;
      with_epochs.insert(with_epochs.end(), {"--epochs", count});
      if (!train_takes(with_epochs, "--warmup-epochs", std::string(*warmup))) return EXIT_USAGE;
    }
  }
  std::optional<HalvingRule> halving;
  if (auto code = read_halving_rule(parsed, epoch_counts, patience_given, no_validation, halving)) return *code;

  // The samples vary slowest, so that more samples only add runs at the end.
  std::vector<PlannedRun> runs;
  for (std::uint64_t config = 0; config < configurations; ++config) {
    PlannedRun base;
    base.config = config;
    base.args = shared;
    // `config` is read like a number with mixed digits: its quotient by grid_points is the sample,
    // its remainder picks one value from each list. With 3 rates and 2 batch sizes, config 7 is
    // sample 1 with remainder 1, which is the second batch size and the first rate.
    std::uint64_t rest = config % grid_points;
    // The last option of the grid varies fastest.
    std::vector<std::size_t> picks(grid.size(), 0);
    // The condition tests d before lowering it, so the body sees the last index down to 0 and the
    // unsigned counter does not wrap inside the loop.
    for (std::size_t d = grid.size(); d-- > 0;) {
      const std::size_t size = std::max<std::size_t>(grid[d].values.size(), 1);
      picks[d] = rest % size;
      rest /= size;
    }
    for (std::size_t d = 0; d < grid.size(); ++d) {
      // A list that was not given adds neither a setting nor an argument, which leaves the choice
      // to train.
      if (grid[d].values.empty()) continue;
      const std::string& value = grid[d].values[picks[d]];
      base.settings.emplace_back(setting_name(grid[d].option), value);
      base.args.insert(base.args.end(), {std::string(grid[d].option), value});
    }
    for (const SampledOption& option : sampled) {
      // Stays within the values drawn, since config is below grid_points times the number of
      // samples. Without samples this loop has nothing to visit.
      const std::string& value = option.values[config / grid_points];
      base.settings.emplace_back(setting_name(option.option), value);
      base.args.insert(base.args.end(), {option.option, value});
    }
    for (std::size_t s = 0; s < std::max<std::size_t>(seeds.size(), 1); ++s) {
      for (std::uint64_t fold = 0; fold < fold_count; ++fold) {
        // The runs of one configuration share its number and settings and differ only in the seed
        // and fold arguments added to each copy. Without --seeds the outer loop still turns once
        // and leaves the seed unset.
        PlannedRun run = base;
        if (!seeds.empty()) {
          run.seed = seeds[s];
          run.args.insert(run.args.end(), {"--seed", seeds[s]});
        }
        if (!folds_text.empty()) {
          run.fold = fold;
          run.folds = fold_count;
          run.args.insert(run.args.end(), {"--folds", folds_text.front(), "--fold", std::to_string(fold)});
        }
        runs.push_back(std::move(run));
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
  const bool had_plan = read_file(path, existing);
  std::size_t kept = 0;  // runs of the existing plan that stay as they are
  std::string halving_error;
  const auto existing_halving = read_halving(std::string(out), halving_error);
  if (!halving_error.empty()) return usage_error(COMMAND, halving_error);
  // With --add and no --rungs, the new runs take over the rule of the sweep they join.
  if (parsed.has("--add") && !halving) halving = existing_halving;
  if (had_plan || existing_halving) {
    // Rules are compared as text, with an empty text for none, so a sweep with rungs and a request
    // without them differ, as do the reverse and two unlike rules. A rule found without a plan is
    // compared too.
    const std::string before = existing_halving ? halving_text(*existing_halving) : "";
    if (before != (halving ? halving_text(*halving) : "")) {
      return usage_error(COMMAND, "'" + std::string(out) + "' already holds a sweep " +
                                      (existing_halving ? "halved by other rungs" : "without rungs") +
                                      "; plan into a new folder, or remove it");
    }
  }
  std::string text;
  if (parsed.has("--add")) {
    std::string why;
    const auto plan = had_plan ? read_plan(std::string(out), why) : std::nullopt;
    if (!plan) {
      return usage_error(COMMAND, had_plan ? why : "--add adds runs to a sweep, and '" + path + "' holds none");
    }
    std::uint64_t next_config = 0;
    for (const PlannedRun& run : plan->runs) {
      // Every run built above begins with `shared`, so comparing that beginning tells whether an
      // old run reads the same data under the same common options. The size is tested first, as
      // std::equal would otherwise read past a shorter list.
      if (run.args.size() < shared.size() || !std::equal(shared.begin(), shared.end(), run.args.begin())) {
        return usage_error(COMMAND, "'" + std::string(out) + "' holds another sweep: its run " + run.id +
                                        " does not train on the same data with the same options for every run");
      }
      // One past the highest configuration number in use, whatever the order of the old runs.
      next_config = std::max(next_config, run.config + 1);
    }
    // A run already planned is not planned again; each configuration that
    // brings a new run takes the next number.
    std::vector<PlannedRun> added;
    std::optional<std::uint64_t> last_config;
    for (PlannedRun& run : runs) {
      // Whole argument lists are compared, since ids and configuration numbers are counted afresh
      // for each request and say nothing about a match.
      if (std::ranges::any_of(plan->runs, [&run](const PlannedRun& old) { return old.args == run.args; })) continue;
      // The number moves on only at the first new run of a configuration, so its seeds and folds
      // keep sharing one; hence the minus 1 below. If the old plan ends at configuration 5 and
      // this request's configurations 2 and 3 bring new runs, they become 6 and 7.
      if (last_config != run.config) {
        last_config = run.config;
        ++next_config;
      }
      run.config = next_config - 1;
      added.push_back(std::move(run));
    }
    runs = std::move(added);
    const std::size_t width = std::max<std::size_t>(4, std::to_string(plan->runs.size() + runs.size()).size());
    for (std::size_t n = 0; n < runs.size(); ++n) {
      runs[n].id = padded(plan->runs.size() + n, width);
      runs[n].dir = "runs/" + runs[n].id;
      // Numbering goes on from the count of old runs, so an old plan with ids of another pattern
      // may already use one of these ids or folders. Two runs would then share their files.
      for (const PlannedRun& old : plan->runs) {
        if (old.id == runs[n].id || old.dir == runs[n].dir) {
          return usage_error(COMMAND, "'" + path + "' already has a run " + old.id + " in " + old.dir +
                                          "; give the plan's runs their own ids to add to it");
        }
      }
    }
    // Without its newline the last old line would run together with the first added one.
    if (!existing.empty() && existing.back() != '\n') existing += '\n';
    // The old lines are carried over byte for byte instead of being written anew from the parsed
    // plan.
    text = existing + plan_text(runs);
  } else {
    // The highest id is total - 1, so 10000 runs still fit four digits (0000 to 9999) and 10001
    // need five.
    const std::size_t width = std::max<std::size_t>(4, std::to_string(total - 1).size());
    for (std::size_t n = 0; n < runs.size(); ++n) {
      runs[n].id = padded(n, width);
      runs[n].dir = "runs/" + runs[n].id;
    }
    text = plan_text(runs);
    if (had_plan) {
      // The plan grows when the old one is its beginning, whole lines.
      if (!text.starts_with(existing) || (!existing.empty() && existing.back() != '\n')) {
        return usage_error(COMMAND, "'" + path + "' already holds another plan; plan into a new folder, or remove it");
      }
      // One newline a run, so this is how many runs the old plan holds. They leave `runs`, which
      // then holds only the new ones, while `text` still has the whole plan for writing.
      kept = static_cast<std::size_t>(std::ranges::count(existing, '\n'));
      runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(kept));
    }
  }
  // Reached by a repeated plan and by an --add that brings nothing new; the plan file is not
  // rewritten.
  if (had_plan && runs.empty()) {
    std::printf("%s already holds this plan: %zu runs\n", path.c_str(),
                static_cast<std::size_t>(std::ranges::count(existing, '\n')));
    return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
  }
  if (auto code = refuse_foreign_folders(out, runs)) return *code;
  if (halving && had_plan) {
    std::error_code unused;
    // file_size is evaluated before `unused` is tested. For a missing file it returns the largest
    // value and sets the error, so a missing file counts as holding no decisions, just like an
    // empty one.
    if (std::filesystem::file_size(rungs_path(std::string(out)), unused) > 0 && !unused) {
      return usage_error(COMMAND, "'" + rungs_path(std::string(out)) +
                                      "' holds decisions already; a sweep halved in part takes no new runs");
    }
  }
  // The rule is committed before the plan, so a new halved sweep does not get a plan on disk
  // without its rule. If the work stops between the two, the same command finds an equal rule and
  // goes on.
  if (halving && !existing_halving) {
    Output rule_file;
    if (!rule_file.open(COMMAND, halving_path(std::string(out)))) return EXIT_FAILURE_RUNTIME;
    if (std::fputs(halving_text(*halving).c_str(), rule_file.get()) == EOF) return rule_file.write_failed();
    if (!rule_file.commit()) return EXIT_FAILURE_RUNTIME;
  }
  Output file;
  if (!file.open(COMMAND, path)) return EXIT_FAILURE_RUNTIME;
  // The whole plan is written, old lines included, also when runs are only added.
  if (std::fputs(text.c_str(), file.get()) == EOF) return file.write_failed();
  if (!file.commit()) return EXIT_FAILURE_RUNTIME;
  if (had_plan) {
    std::printf("Added %zu runs to %s: %zu runs in all\n", runs.size(), path.c_str(),
                static_cast<std::size_t>(std::ranges::count(text, '\n')));
  } else {
    const auto counted = [](std::uint64_t count, const char* one, const char* several) {
      return std::to_string(count) + " " + (count == 1 ? one : several);
    };
    std::printf("Planned %s (%s x %s x %s) in %s\n", counted(total, "run", "runs").c_str(),
                counted(configurations, "configuration", "configurations").c_str(),
                counted(std::max<std::size_t>(seeds.size(), 1), "seed", "seeds").c_str(),
                counted(fold_count, "fold", "folds").c_str(), path.c_str());
    std::vector<std::uint64_t> config_epochs;
    for (const PlannedRun& run : runs) {
      // Takes the epochs from the first run of each configuration. In a new plan the runs are
      // grouped by configuration from 0 upwards, so the size is the number already seen: with two
      // seeds the numbers go 0, 0, 1, 1 and the second of each pair is skipped.
      if (config_epochs.size() > run.config) continue;
      const auto at = std::ranges::find(run.args, std::string("--epochs"));
      // The element after "--epochs" exists, because the option is inserted together with its
      // value.
      config_epochs.push_back(at != run.args.end() ? *to_count(*(at + 1)) : TRAIN_DEFAULT_EPOCHS);
    }
    // The division gives the runs of one configuration, seeds times folds.
    const PlanCost cost = plan_cost(config_epochs, total / std::max<std::uint64_t>(configurations, 1), halving);
    std::optional<LayoutChoice> measured;
    if (parsed.has("--measure-pace")) {
      // Brings out the line printed above before the measurement, which takes a few seconds.
      std::fflush(stdout);
      // runs.front() exists, since a new plan has at least one run. The measured rate overwrites
      // no --pace, as the two options were refused together above.
      measured = choose_measured_layout(runs.front(), static_cast<std::uint64_t>(usable_cpus()), runs.size(),
                                        MEASURE_SECONDS, true, std::getenv("MORVANE_SWEEP_RATES"));
      pace = measured->rate;
    }
    std::printf("%s\n", cost_text(cost, halving, records, pace).c_str());
    if (measured) std::printf("Pace: 'sweep run' would train %s\n", measured->text.c_str());
  }
  // The plan is already on disk here; the exit code still reports a failure of standard output.
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}
