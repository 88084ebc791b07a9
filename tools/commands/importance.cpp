// importance: which columns a model relies on, by permutation: the drop in
// accuracy and the rise in mean loss when one column's values are shuffled
// among a sample of the scored records.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "formats/json.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "io/progress.h"
#include "run/column_names.h"
#include "scoring/forward_threads.h"
#include "scoring/permutation_importance.h"
#include "scoring/scoring.h"

namespace {

constexpr std::string_view COMMAND = "importance";

// The figures in this text are typed by hand: 302 columns and the defaults 1000, 1 and 30. The run
// takes its record and seed defaults from DEFAULT_IMPORTANCE_RECORDS and DEFAULT_IMPORTANCE_SEED,
// so a change to either must be repeated here.
void print_help() {
  std::printf(
      "Usage: morvane-tool importance --model M --input D [options]\n"
      "       morvane-tool importance --model M --test T [options]\n"
      "\n"
      "Permutation feature importance: for each of the 302 columns, the values of\n"
      "that column are shuffled among a sample of the scored records and the model\n"
      "is scored again; the column's importance is the drop in accuracy and the\n"
      "rise in mean loss (the training step's per-sample loss) against the same\n"
      "records unshuffled. The sample and the shuffles come from --seed, and the\n"
      "figures do not depend on the thread count: the same inputs give the same\n"
      "numbers. Columns are ranked by accuracy drop, then by loss rise. Column\n"
      "names come from the data's '.names' file (from-csv writes it).\n"
      "\n"
      "The records are chosen as eval chooses them (--input: the validation side\n"
      "by default; --test: every record), then at most --records of them are\n"
      "drawn uniformly. Each column costs one forward pass per sampled record.\n"
      "\n"
      "Options:\n"
      "  --model M                          the model file\n"
      "  --input D | --test T               the data, as for eval\n"
      "  --split validation|training|all    which records of --input (default validation)\n"
      "  --max-samples N                    read at most N records, as the trainer does\n"
      "  --no-validation                    no validation split, as the trainer's option\n"
      "  --records N                        sample at most N records (default 1000;\n"
      "                                     0 = every scored record)\n"
      "  --seed N                           the seed of the sample and the shuffles\n"
      "                                     (default 1)\n"
      "  --top N                            columns in the text output (default 30;\n"
      "                                     0 = all); --json and --csv give all\n"
      "  --json                             the ranking as JSON\n"
      "  --csv                              the ranking as CSV: rank,column,name,\n"
      "                                     accuracy_drop,loss_rise,accuracy,mean_loss\n"
      "  --out FILE                         write there instead of standard output\n"
      "  --threads N|auto                   run on N threads (default: MORVANE_THREADS\n"
      "                                     when set, else every CPU this process may\n"
      "                                     use)\n");
  // The help is printed in two parts so that the progress options come before -h. 37 is the offset
  // at which the descriptions above start.
  print_progress_help(37);
  std::printf("  -h, --help                         this text\n");
}

// The fewest digits that read back the same value; "nan" for a NaN.
std::string shortest(double value) {
  // 32 bytes hold the longest shortest-form double, such as -2.2250738585072014e-308 with its 24
  // characters. to_chars writes no terminating null, so the string is built from the start of the
  // buffer to the returned end pointer.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Prints the baseline first and then the best-ranked columns as an aligned table. names is indexed
// by a column's zero-based number, so it needs an entry for each ranked column.
void write_text(std::FILE* out, const ScoringSettings& settings, const Importance& importance,
                const std::vector<std::string>& names, std::uint64_t top) {
  std::fprintf(out, "Model: %s\nData:  %s (%s records; a sample of %llu, seed %llu)\n", settings.model, settings.input,
               settings.split_name, static_cast<unsigned long long>(importance.records),
               static_cast<unsigned long long>(importance.seed));
  std::fprintf(out, "Baseline: accuracy %.4f, mean loss %.6f\n\n", importance.accuracy, importance.mean_loss);
  std::size_t width = 6;  // "column"
  const std::vector<ColumnImportance> order = ranked(importance);
  // A top of 0 shows the whole ranking, and a larger top than there are columns is cut to their
  // number: 500 against 302 columns shows 302.
  const std::size_t shown = top == 0 ? order.size() : std::min<std::size_t>(top, order.size());
  // Only the rows that will be printed are measured, so a long name further down the ranking does
  // not widen the table.
  for (std::size_t n = 0; n < shown; ++n) width = std::max(width, names[order[n].column].size());
  // The cap keeps one very long name from stretching every row. printf treats the width as a
  // minimum, so a 55-character name is still printed whole and pushes its own figures 15 places to
  // the right.
  const int w = static_cast<int>(std::min<std::size_t>(width, 40));
  std::fprintf(out, "%4s  %-*s %13s %10s\n", "rank", w, "column", "accuracy drop", "loss rise");
  for (std::size_t n = 0; n < shown; ++n) {
    const ColumnImportance& c = order[n];
    std::fprintf(out, "%4zu  %-*s %13.4f %10.6f\n", n + 1, w, names[c.column].c_str(), c.accuracy_drop, c.loss_rise);
  }
}

// Writes the full ranking, since --top is not passed in. The baseline figures sit at the top
// level, and those of a shuffled column sit in its own object under "columns".
void write_json(std::FILE* out, const ScoringSettings& settings, const Importance& importance,
                const std::vector<std::string>& names) {
  JsonWriter json(out);
  json.begin_object().field("model", settings.model).field("input", settings.input).field("split", settings.split_name);
  json.field("records", importance.records).field("seed", importance.seed);
  json.field("accuracy", importance.accuracy).field("mean_loss", importance.mean_loss);
  json.key("columns").begin_array();
  std::uint64_t rank = 0;
  for (const ColumnImportance& c : ranked(importance)) {
    // Ranks and column numbers are given from 1, while the name is looked up by the zero-based
    // index: index 0 appears as column 1 with names[0].
    json.begin_object().field("rank", ++rank).field("column", c.column + 1).field("name", names[c.column]);
    json.field("accuracy_drop", c.accuracy_drop).field("loss_rise", c.loss_rise);
    json.field("accuracy", c.accuracy).field("mean_loss", c.mean_loss).end_object();
  }
  json.end_array().end_object().finish();
}

void write_csv(std::FILE* out, const Importance& importance, const std::vector<std::string>& names) {
  std::fprintf(out, "rank,column,name,accuracy_drop,loss_rise,accuracy,mean_loss\n");
  int rank = 0;
  for (const ColumnImportance& c : ranked(importance)) {
    // Names go through csv_field with the comma as separator because a column name may itself
    // contain one. The temporary strings behind the c_str() calls live until fprintf returns.
    std::fprintf(out, "%d,%d,%s,%s,%s,%s,%s\n", ++rank, c.column + 1, csv_field(names[c.column], ',').c_str(),
                 shortest(c.accuracy_drop).c_str(), shortest(c.loss_rise).c_str(), shortest(c.accuracy).c_str(),
                 shortest(c.mean_loss).c_str());
  }
}

}  // namespace

// Options and paths are checked before the model is loaded, and the output is opened only once all
// the figures exist, so a run that fails earlier never gets as far as opening it.
int run_importance(std::span<char* const> args) {
  // The flag says whether the option takes a value: --model does, --json does not. An option
  // looked up in parsed further down has to be listed here as well.
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--model", true},       {"--input", true},          {"--test", true},    {"--split", true},
      {"--max-samples", true}, {"--no-validation", false}, {"--records", true}, {"--seed", true},
      {"--top", true},         {"--json", false},          {"--csv", false},    {"--out", true},
      {"--threads", true},     {"--class-names", true},    PROGRESS_OPTION,     QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  ScoringSettings settings;
  if (const int code = read_scoring_settings(COMMAND, parsed, ModelCount::one, settings); code != EXIT_OK) return code;
  bool ok = true;
  // The three reads share ok, which is tested once after the last of them, so a bad --records does
  // not keep --seed and --top from being read.
  const std::uint64_t capacity = count_option(COMMAND, parsed, "--records", DEFAULT_IMPORTANCE_RECORDS, ok);
  const std::uint64_t seed = count_option(COMMAND, parsed, "--seed", DEFAULT_IMPORTANCE_SEED, ok);
  const std::uint64_t top = count_option(COMMAND, parsed, "--top", 30, ok);
  if (!ok) return EXIT_USAGE;
  if (parsed.has("--json") && parsed.has("--csv")) return usage_error(COMMAND, "give --json or --csv, not both");
  const std::string_view out_path = parsed.value("--out").value_or("");
  // Checked before any loading, so a refused path costs no scoring time.
  if (const auto refused = check_output_path(COMMAND, out_path, {settings.model, settings.input})) return *refused;

  ModelOwner owner;
  if (!load_model_reporting(COMMAND, settings.model, owner)) return EXIT_FAILURE_RUNTIME;
  std::vector<SampleRecord> records;
  // The same seed is used here and again for the shuffles below, so one number fixes both.
  if (!sample_records(COMMAND, settings, capacity, seed, records)) return EXIT_FAILURE_RUNTIME;
  const std::vector<std::string> names = feature_names_of(COMMAND, settings.input);

  // One pass per record for the unshuffled baseline and one for each column: 1000 records and 302
  // columns make 303,000 steps. The total uses the size of the drawn sample, which can be smaller
  // than --records, so sampling must come first.
  Progress progress(COMMAND, settings.progress, records.size() * (INPUT_SIZE + 1));
  Importance importance;
  if (!permutation_importance(owner.model, records, seed, settings.threads, progress, importance))
    return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);

  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  if (parsed.has("--json")) {
    // Only the text form takes top; JSON and CSV carry the whole ranking.
    write_json(output.get(), settings, importance, names);
  } else if (parsed.has("--csv")) {
    write_csv(output.get(), importance, names);
  } else {
    write_text(output.get(), settings, importance, names, top);
  }
  // A stream's error flag stays set once a write fails, so this one test covers all the unchecked
  // prints above. It must come before commit, so that output already known to be incomplete is not
  // committed.
  if (std::ferror(output.get())) return output.write_failed();
  return output.commit() ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}
