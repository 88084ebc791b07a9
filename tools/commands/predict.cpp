// predict: the model's answer for every record of a training-data file, as
// CSV: the record index, its label, its side of the trainer's split, the
// predicted class (the trainer's arg-max) and the seven softmax probabilities
// (computed as the training step does). The forward passes run in batches
// on --threads threads, which also format the rows; the rows are written in
// record order, the same bytes for any thread count. Several --model options
// answer as one model, by the mean of their probabilities (ensemble.h).
// Memory: each model, and per thread a few batches of records and the
// batch's activations.
#include <cstdio>
#include <string>
#include <vector>

#include "base/thread_count.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "formats/float_text.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "io/progress.h"
#include "model/forward.h"
#include "run/column_names.h"
#include "run/label_base.h"
#include "run/model_use.h"
#include "scoring/ensemble.h"
#include "scoring/forward_threads.h"

namespace {

// Turns the records of a data file into CSV rows, one to a record, and writes them in the order
// read. The options, the models' run records and the output path are settled before any weights
// are loaded, so a usage error ends the command before the output is opened. A record then passes
// through three lambdas: select counts it, compute turns its scores into a finished row, and fold
// writes that row. compute holds copies of what it needs and changes nothing but its row, while
// the row count, the progress and the output stream stay with select and fold.
constexpr std::string_view COMMAND = "predict";

void print_help() {
  std::printf(
      "Usage: morvane-tool predict --model M [--model M2 ...] --input D [options]\n"
      "       morvane-tool predict --model M [--model M2 ...] --test T [options]\n"
      "\n"
      "Writes one CSV row per record:\n"
      "  index,label,split,predicted,p1,p2,p3,p4,p5,p6,p7\n"
      "with the record index from 0, the label as stored, the side of the trainer's\n"
      "split (training, validation, or none for a label outside 1 to 7, which the\n"
      "trainer skips: such records stand for unlabelled data, as from-csv\n"
      "--unlabelled writes them), the predicted class 1 to 7 and the softmax\n"
      "probabilities. For a file that is not training data (new data, a test set)\n"
      "give it as --test: the split column then reads test, or none. When the data\n"
      "has column names (FILE.names, from from-csv), the label column has its name.\n"
      "When 'morvane-tool train' left its run record M.json beside the model, data\n"
      "whose column names are not the model's is refused (--reorder takes them by\n"
      "name), and classes are numbered as in the training data unless the data\n"
      "records its own base.\n"
      "\n"
      "Several --model options answer as one model (the K fold models of a\n"
      "cross-validation, or the seed models of a sweep): the probabilities are\n"
      "the mean of the models' softmax probabilities, added in the order given,\n"
      "and the predicted class the first greatest of them. The same models in the\n"
      "same order give the same bytes. Each model is held in memory, 20 MB a\n"
      "model.\n"
      "\n"
      "Options:\n"
      "  --model M          the model file; several: used as one\n"
      "  --input D          the training data, split as the trainer does\n"
      "  --test T           data apart from the training data: no split\n"
      "  --out FILE.csv     the CSV file to write (default: standard output)\n"
      "  --label-base 0|1   the number of the first class in the label, predicted\n"
      "                     and p columns: 0 for classes imported with from-csv\n"
      "                     --label-base 0, whose labels then read as in the CSV (a\n"
      "                     label outside the classes is left empty) (default: as\n"
      "                     recorded beside the data by from-csv, else as in the\n"
      "                     model's run record, else 1)\n"
      "  --reorder          take the data's columns by their names (FILE.names) in\n"
      "                     the order of the model's run record M.json\n"
      "  --max-samples N    read at most N records, as the trainer does\n"
      "  --no-validation    every record on the training side\n"
      "  --threads N|auto   run on N threads (default: MORVANE_THREADS when set, else\n"
      "                     every CPU this process may use); the rows are the same\n"
      "                     for any N\n");
  // The column is the width before the descriptions above: two spaces, "--model M" and ten spaces
  // make 21. It has to change if the option list is realigned.
  print_progress_help(21);
  std::printf("  -h, --help         this text\n");
}

}  // namespace

int run_predict(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--model", true},          {"--input", true},   {"--out", true},  {"--max-samples", true},
      {"--no-validation", false}, {"--threads", true}, {"--test", true}, {"--label-base", true},
      {"--reorder", false},       PROGRESS_OPTION,     QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  bool ok = true;
  // Called for its effect on `ok`; the paths themselves come from model_paths, since the option
  // may be repeated. The option readers below still run after a failure, and one test of `ok` ends
  // the command.
  required_option(COMMAND, parsed, "--model", ok);
  const std::vector<const char*> model_files = model_paths(parsed);
  const auto test = parsed.value("--test");
  if (test && parsed.value("--input")) return usage_error(COMMAND, "give --input (training data) or --test, not both");
  if (test && parsed.has("--no-validation")) return usage_error(COMMAND, "--test has no split to leave out");
  // With --test the required_option call is skipped, so a missing --input is then no error. The
  // path is used as a C string from here on.
  const char* input_path = test ? test->data() : required_option(COMMAND, parsed, "--input", ok).data();
  const std::uint64_t sample_limit = count_option(COMMAND, parsed, "--max-samples", 0, ok);
  const int threads = threads_option(COMMAND, parsed, auto_thread_count(), ok);
  if (!ok) return EXIT_USAGE;
  // Interval 0 stands for no split: split_side then puts the records on the training side, as
  // --no-validation promises.
  const std::uint64_t interval = parsed.has("--no-validation") ? 0 : VALIDATION_INTERVAL;
  std::vector<std::optional<ModelUse>> uses;
  // Entry i belongs to model_files[i]; match_columns and shown_label_base are given the whole
  // list. An entry can be empty, so a reader has to test it first.
  for (const char* model_path : model_files) uses.push_back(read_model_use(COMMAND, model_path));
  // Filled by match_columns and handed to both forward calls below, so that the scores come from
  // the data's columns in the order the model was trained on.
  std::vector<int> columns;
  if (const auto refused = match_columns(COMMAND, uses, model_files, input_path, parsed.has("--reorder"), columns)) {
    return *refused;
  }
  // Classes are numbered from 1 inside the program; `base` shifts them where they are printed.
  // This call can clear `ok` after the earlier test, hence the second test.
  const int base = shown_label_base(COMMAND, parsed, input_path, uses, ok);
  if (!ok) return EXIT_USAGE;

  const std::string_view out_path = parsed.value("--out").value_or("");
  // Runs before the output is opened, and once a model, so that the output path is held against
  // each model path as well as the data.
  for (const char* model_path : model_files) {
    if (const auto refused = check_output_path(COMMAND, out_path, {model_path, input_path})) return *refused;
  }

  LoadedModels loaded;
  if (!load_models_reporting(COMMAND, model_files, loaded)) return EXIT_FAILURE_RUNTIME;
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, input_path, dataset)) return EXIT_FAILURE_RUNTIME;
  // Opened after the models and the data, so a failure to load either ends the command before this
  // point. The later failure returns skip commit, which runs once the last row is written.
  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  std::FILE* out = output.get();

  const auto names = read_column_names(COMMAND, input_path);
  // The label's name comes from the user's data and may hold a comma, so csv_field prepares it for
  // the delimiter used here.
  std::fprintf(out, "index,%s,split,predicted", names ? csv_field(names->label, ',').c_str() : "label");
  // Base 1 gives the headings p1 to p7, base 0 gives p0 to p6.
  for (int k = 0; k < CLASS_COUNT; ++k) std::fprintf(out, ",p%d", k + base);
  std::fprintf(out, "\n");
  const std::uint64_t expected = record_count(input_path, sample_limit);
  Progress progress(COMMAND, progress_mode(parsed), expected);
  std::uint64_t rows = 0;
  const bool is_test = test.has_value();
  const auto select = [&](std::uint64_t index, const SampleRecord&) {
    // Needs the indexes to arrive in rising order: after index 4 the count is 5. Returning true
    // for records with an invalid label too is what gives them a row.
    rows = index + 1;
    progress.update(rows);
    return true;
  };
  // per_record is the number of scores a record has over all the models: three models of seven
  // classes make 21. The values are captured by copy, so threads running this share no changing
  // state.
  const auto compute = [interval, is_test, base, per_record = loaded.models.size() * CLASS_COUNT](
                           std::uint64_t index, const SampleRecord& record, const float* scores, std::string& row) {
    const Answer answer = answer_of(std::span(scores, per_record));
    const bool valid = is_valid_label(record.label);
    // The label is tested first, so a record without a valid label reads none even under --test.
    const char* side = !valid ? "none" : is_test ? "test" : split_side(index, interval);
    // Classes are stored from 1; with another base the label reads as it did in the CSV.
    char label[16] = "";
    // With base 0 a stored label 3 prints as 2. An invalid stored label prints unchanged under
    // base 1, but is left empty under another base, where a stored 0 would read as the first
    // class.
    if (valid || base == 1) std::snprintf(label, sizeof label, "%d", valid ? record.label - 1 + base : record.label);
    // Large enough for an index of 20 digits, a label of 15 characters, the side, a class number
    // and three commas.
    char head[96];
    std::snprintf(head, sizeof head, "%llu,%s,%s,%d", static_cast<unsigned long long>(index), label, side,
                  answer.predicted - 1 + base);
    // Assigns instead of appending, so whatever the string held before is dropped.
    row = head;
    for (float p : answer.probabilities) {
      row += ',';
      row += format_float(p);
    }
    row += '\n';
  };
  const auto fold = [out](const std::string& row) { std::fputs(row.c_str(), out); };
  // A few records are answered on this thread one by one; more by the team.
  bool ran = true;
  // A count of 0 takes the batched path, as does one above RECORD_PATH_LIMIT. Both paths get the
  // same three lambdas, so the rows are built by the same code.
  if (expected > 0 && expected <= RECORD_PATH_LIMIT) {
    for_each_forward_on_caller<std::string>(loaded.models, dataset.file.get(), sample_limit, columns, select, compute,
                                            fold);
  } else {
    ran = for_each_forward<std::string>(loaded.models, dataset.file.get(), sample_limit, threads, columns, select,
                                        compute, fold);
  }
  // `ran` can turn false on the batched path alone; the caller's path leaves it true.
  if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", threads);
  progress.finish(rows);
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  // Without --out the CSV itself goes to standard output, and this line would end up among the
  // rows. It follows commit, so it reports a file that is complete.
  if (!out_path.empty()) {
    std::printf("Predicted %llu records of %s to %.*s\n", static_cast<unsigned long long>(rows), input_path,
                static_cast<int>(out_path.size()), out_path.data());
  }
  return EXIT_OK;
}
