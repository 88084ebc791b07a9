// report: one self-contained HTML page that shows a run: its settings and
// learning curves (from a metrics file, a run record or a trainer's log), the
// model's scores on data (confusion matrix, per-class figures, calibration),
// permutation feature importance, and the model's weights and dead units.
//
// The data is read once: the batched forward pass on every thread gives
// eval's figures (summed in record order, so the page's numbers are those of
// eval --json), the calibration, the hidden units' activity, and a sample of
// records for the importance, which then runs its own passes over it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/thread_count.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "io/progress.h"
#include "pages/report_page.h"
#include "run/column_names.h"
#include "scoring/ensemble.h"
#include "scoring/forward_threads.h"
#include "scoring/permutation_importance.h"
#include "scoring/scoring.h"

namespace {

// Gathers the figures of one model and its run in a ReportData, then writes them as a page. With
// data, the shared scoring settings are read and one forward pass feeds the evaluation, the
// calibration, the hidden units' activity and a sample of records, on which the importance runs
// afterwards. Without data, the settings still needed are filled in here and the page rests on the
// weights and the history. The output is opened after the figures are ready, so a failure on the
// way ends the command before the page is begun.
constexpr std::string_view COMMAND = "report";

void print_help() {
  std::printf(
      "Usage: morvane-tool report --model M [--metrics FILE | --log FILE] [--input D | --test T]\n"
      "                           [--out report.html] [options]\n"
      "\n"
      "Writes one self-contained HTML page about a model and its run: no script and\n"
      "no link outside the file, readable on a laptop, a phone and in print.\n"
      "  Run          the run's settings, data file and hash, version, threads, wall\n"
      "               time and why it ended\n"
      "  Curves       training and validation loss and validation accuracy per epoch,\n"
      "               the best epoch, an early stop and resumes marked\n"
      "  Scores       the confusion matrix as heat maps (counts and each row divided\n"
      "               by its support); precision, recall and F1 by class, as eval\n"
      "               gives them\n"
      "  Calibration  a reliability diagram with the expected calibration error and\n"
      "               the distribution of the top probability\n"
      "  Importance   permutation feature importance of the top columns (as the\n"
      "               importance command gives it)\n"
      "  Model        per-view weight figures and histograms, and the hidden units\n"
      "               that are never active on the data\n"
      "\n"
      "The run's history comes from --metrics (the metrics file or the run record of\n"
      "morvane-tool train) or --log (morvane-train's console output); without either,\n"
      "from the run record M.json beside the model when there is one. The data is\n"
      "chosen as eval chooses it.\n"
      "\n"
      "Options:\n"
      "  --model M                          the model file\n"
      "  --metrics FILE                     a metrics file or run record\n"
      "  --log FILE                         a trainer's console log\n"
      "  --input D | --test T               the data to score, as for eval\n"
      "  --split validation|training|all    which records of --input (default validation)\n"
      "  --max-samples N                    read at most N records, as the trainer does\n"
      "  --no-validation                    no validation split, as the trainer's option\n"
      "  --class-names FILE|A,B,...         the names of classes 1 to 7\n"
      "  --label-base 0|1                   the number of the first class as shown, as\n"
      "                                     for eval\n"
      "  --records N                        importance: sample at most N records\n"
      "                                     (default 1000; 0 = all)\n"
      "  --seed N                           importance: the seed (default 1)\n"
      "  --top N                            importance: columns shown (default 30)\n"
      "  --no-importance                    leave the importance out\n"
      "  --out FILE                         the page to write (default: standard output)\n"
      "  --threads N|auto                   run on N threads (default: MORVANE_THREADS\n"
      "                                     when set, else every CPU this process may\n"
      "                                     use); the page is the same\n");
  // Two spaces, "-h, --help" and 25 spaces make 37, the column where the descriptions above begin.
  print_progress_help(37);
  std::printf("  -h, --help                         this text\n");
}

}  // namespace

int run_report(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--model", true},       {"--metrics", true},
                                                  {"--log", true},         {"--input", true},
                                                  {"--test", true},        {"--split", true},
                                                  {"--max-samples", true}, {"--no-validation", false},
                                                  {"--class-names", true}, {"--label-base", true},
                                                  {"--records", true},     {"--seed", true},
                                                  {"--top", true},         {"--no-importance", false},
                                                  {"--out", true},         {"--threads", true},
                                                  PROGRESS_OPTION,         QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  ScoringSettings settings;
  // Decides the route for the rest of the command: which options are allowed, where the settings
  // come from and whether a forward pass is made.
  const bool scored = parsed.has("--input") || parsed.has("--test");
  if (scored) {
    // Both branches have to leave the model, the thread count and the progress mode set, because
    // the code after them reads these on either route.
    if (const int code = read_scoring_settings(COMMAND, parsed, ModelCount::one, settings); code != EXIT_OK) {
      return code;
    }
  } else {
    // The scored route gets this limit by passing ModelCount::one; here it is asked for directly.
    if (const auto refused = refuse_several_models(COMMAND, parsed)) return *refused;
    bool ok = true;
    settings.model = required_option(COMMAND, parsed, "--model", ok).data();
    if (!ok) return EXIT_USAGE;
    // An option that would have no effect is refused instead of ignored: --top 10 without data is
    // a usage error.
    for (const char* option : {"--split", "--max-samples", "--no-validation", "--records", "--seed", "--top"}) {
      if (parsed.has(option))
        return usage_error(COMMAND, std::string(option) + " is for the data: give --input or --test too");
    }
    settings.threads = threads_option(COMMAND, parsed, auto_thread_count(), ok);
    settings.progress = progress_mode(parsed);
    if (!ok) return EXIT_USAGE;
  }
  bool ok = true;
  // These three are read on both routes. Without data the options were refused above, so the
  // defaults come back and go unused by any pass.
  const std::uint64_t capacity = count_option(COMMAND, parsed, "--records", DEFAULT_IMPORTANCE_RECORDS, ok);
  const std::uint64_t seed = count_option(COMMAND, parsed, "--seed", DEFAULT_IMPORTANCE_SEED, ok);
  const std::uint64_t top = count_option(COMMAND, parsed, "--top", 30, ok);
  if (!ok) return EXIT_USAGE;
  const auto metrics = parsed.value("--metrics");
  const auto log = parsed.value("--log");
  if (metrics && log) return usage_error(COMMAND, "give --metrics or --log, not both");
  for (const char* option : {"--class-names", "--label-base"}) {
    // Class names and numbers only label the scores.
    if (!scored && parsed.has(option)) {
      return usage_error(COMMAND, std::string(option) + " is for the data: give --input or --test too");
    }
  }
  const std::string_view out_path = parsed.value("--out").value_or("");
  // At most one of the two is set here. When neither is, the path stays empty and the run record
  // beside the model may fill it later.
  std::string history_path(metrics ? *metrics : log ? *log : "");
  // The model, the data and a history file named on the command line are all held against the
  // output path, before any of them is read.
  if (const auto refused = check_output_path(
          COMMAND, out_path, {settings.model, scored ? settings.input : "", std::string_view(history_path)}))
    return *refused;

  ReportData data;
  // A pointer to the local settings, not a copy, so they have to stay in place until
  // write_report_page has returned.
  data.settings = &settings;
  data.model_path = settings.model;
  data.scored = scored;
  // --top 0 asks for all the columns, so it becomes INPUT_SIZE.
  data.importance_top = top == 0 ? INPUT_SIZE : top;
  ModelOwner owner;
  if (!load_model_reporting(COMMAND, settings.model, owner)) return EXIT_FAILURE_RUNTIME;
  // Taken from the weights alone, which is why the page has them without data too.
  data.layers = layer_figures(owner.model);

  // The history: the file given, or the run record beside the model.
  if (history_path.empty()) {
    // With the error code, is_regular_file returns false instead of throwing when the path cannot
    // be examined. The run record is optional, so that counts as having none. For a model m.bin
    // the file looked for is m.bin.json.
    std::error_code unknown;
    const std::string record = std::string(settings.model) + ".json";
    if (std::filesystem::is_regular_file(record, unknown)) {
      history_path = record;
      data.history_note = "The history is the run record beside the model.";
    }
  }
  if (!history_path.empty()) {
    RunHistory history;
    // A run record that was found but cannot be read ends the command, just as a file given by
    // option does.
    if (!read_run_history(COMMAND, history_path, history)) return EXIT_FAILURE_RUNTIME;
    data.history = std::move(history);
  }
  data.feature_names = scored ? feature_names_of(COMMAND, settings.input) : default_feature_names();
  // The names recorded with the run step in when the data has none of its own, and when there is
  // one for each input column; a list of another length would put names on the wrong columns.
  // `scored` is tested before settings.input is used.
  if (data.history && data.history->feature_names.size() == INPUT_SIZE && scored &&
      !read_column_names(COMMAND, settings.input)) {
    data.feature_names = data.history->feature_names;
  }

  if (scored) {
    OpenedDataset dataset;
    if (!open_dataset_reporting(COMMAND, settings.input, dataset)) return EXIT_FAILURE_RUNTIME;
    // --records 0 means no limit, written as the greatest count. The same seed goes to the
    // importance later, so one number governs both the sample and the permutations.
    RecordSample sample(capacity == 0 ? UINT64_MAX : capacity, seed);
    const bool sampling = !parsed.has("--no-importance");
    // Each thread's tally of the hidden units it saw active.
    std::vector<std::vector<std::uint8_t>> active(static_cast<std::size_t>(settings.threads),
                                                  std::vector<std::uint8_t>(HIDDEN1_SIZE + HIDDEN2_SIZE, 0));
    Progress progress(COMMAND, settings.progress, record_count(settings.input, settings.sample_limit));
    std::uint64_t records_read = 0;
    // The forward pass takes a list of models; here it is a list of one, so a record has
    // CLASS_COUNT scores.
    const TacticalModel* const models[] = {&owner.model};
    const bool ran = for_each_forward<Outcome>(
        models, dataset.file.get(), settings.sample_limit, settings.threads, settings.columns,
        [&](std::uint64_t index, const SampleRecord& record) {
          // Counts records that are then left out too, because the expected total is of records
          // read, not of records scored.
          records_read = index + 1;
          progress.update(records_read);
          const bool chosen =
              is_valid_label(record.label) && selected(settings.split, index, settings.validation_interval);
          // Offered after the choice, so the importance is measured on records that also count in
          // the scores.
          if (chosen && sampling) sample.offer(index, record);
          return chosen;
        },
        [](std::uint64_t, const SampleRecord& record, const float* scores, Outcome& outcome) {
          // Works on one record and its own outcome, with no shared totals, so threads can run it
          // side by side.
          outcome = score_record(record.label, std::span(scores, CLASS_COUNT));
        },
        [&](const Outcome& outcome) {
          // The shared totals are added to here and not in the scoring step: a floating-point sum
          // depends on the order of its terms, and the outcomes arrive here in record order.
          add_outcome(data.evaluation, outcome);
          add_to_calibration(data.calibration, outcome);
        },
        [&](const ForwardBatch& batch, int count, int worker) {
          std::uint8_t* seen = active[static_cast<std::size_t>(worker)].data();
          // Activations lie unit by unit: unit u starts at u * stride, with one value per record.
          // With a stride of 64, unit 2 begins at 128. The inner loop stops at count, since a
          // batch may hold fewer records than the stride.
          const auto tally = [&](const float* rows, int units, std::uint8_t* flags) {
            for (int u = 0; u < units; ++u) {
              // A unit needs to be seen active once, so later batches skip it.
              if (flags[u]) continue;
              const float* row = rows + static_cast<std::size_t>(u) * batch.stride;
              for (int n = 0; n < count; ++n) {
                // Zero does not count as active, and neither does NaN, for which the comparison is
                // false.
                if (row[n] > 0.0f) {
                  flags[u] = 1;
                  break;
                }
              }
            }
          };
          tally(batch.hidden1, HIDDEN1_SIZE, seen);
          tally(batch.hidden2, HIDDEN2_SIZE, seen + HIDDEN1_SIZE);
        });
    if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);
    progress.finish(records_read);
    // Reached when no record was chosen, for example on a file of unlabelled records. Without
    // this, the figures would be shares of zero records.
    if (data.evaluation.evaluated == 0) {
      return report_failure(COMMAND, "no valid record of '%s' on the %s side", settings.input, settings.split_name);
    }
    // A unit is reported as dead when no thread's tally has it. Units are numbered from 1 within
    // their layer: u equal to HIDDEN1_SIZE is unit 1 of the second.
    for (int u = 0; u < HIDDEN1_SIZE + HIDDEN2_SIZE; ++u) {
      bool seen = false;
      for (const auto& flags : active) seen = seen || flags[static_cast<std::size_t>(u)];
      if (seen) continue;
      if (u < HIDDEN1_SIZE) {
        data.dead1.push_back(static_cast<std::uint32_t>(u + 1));
      } else {
        data.dead2.push_back(static_cast<std::uint32_t>(u - HIDDEN1_SIZE + 1));
      }
    }
    if (sampling) {
      const std::vector<SampleRecord> records = sample.take();
      // The total allows one pass over the sample per column and one more: 1000 records of 302
      // columns make 303,000.
      Progress passes(COMMAND, settings.progress, records.size() * (INPUT_SIZE + 1));
      Importance importance;
      if (!permutation_importance(owner.model, records, seed, settings.threads, passes, importance))
        return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);
      data.importance = std::move(importance);
    }
  }

  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  write_report_page(output.get(), data);
  // The page writer's result is not a return value; a failed write leaves the stream's error flag
  // set, and it is tested before commit.
  if (std::ferror(output.get())) return output.write_failed();
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  if (!out_path.empty()) {
    std::printf("Wrote %.*s\n", static_cast<int>(out_path.size()), out_path.data());
  }
  return EXIT_OK;
}
