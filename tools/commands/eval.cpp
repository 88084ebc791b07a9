// eval: how well a model file classifies the records of a training-data file.
//
// The records, the split, the forward pass and the arg-max are the trainer's
// own, so on the validation side the accuracy is the figure of the trainer's
// epoch line for the same model and file. The loss is the training step's
// per-sample loss. The forward passes run in batches on --threads threads;
// the figures are summed in record order, so they do not depend on the
// thread count. Several --model options score the models as one, by the mean
// of their probabilities (ensemble.h). Memory: each model, and per thread a
// few batches of records and the batch's activations.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "formats/json.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/line_reader.h"
#include "io/output.h"
#include "io/progress.h"
#include "model/forward.h"
#include "run/label_base.h"
#include "run/model_use.h"
#include "scoring/ensemble.h"
#include "scoring/forward_threads.h"
#include "scoring/scoring.h"

namespace {

// Scores labelled records with one or more models and prints the result as a text report or as
// JSON. run_eval reads the settings, loads the models, opens the data and then hands three
// callbacks to for_each_forward: one picks records, one turns a record's scores into an Outcome,
// one adds the Outcome to the single Evaluation e. Both printers read only the settings and that
// Evaluation, and take per-class figures and averages from figures_of and averages_of. They divide
// by e.evaluated, so run_eval has to turn away an empty evaluation before calling them. Classes
// are indexed from 0 inside and shifted by label_base where they are shown.
constexpr std::string_view COMMAND = "eval";

using EvalSettings = ScoringSettings;

void print_help() {
  std::printf(
      "Usage: morvane-tool eval --model M [--model M2 ...] --input D [options]\n"
      "       morvane-tool eval --model M [--model M2 ...] --test T [options]\n"
      "\n"
      "Evaluates a model file on a training-data file with the trainer's reader,\n"
      "split, forward pass and arg-max: accuracy, mean loss (the training step's\n"
      "per-sample cross-entropy), per-class precision, recall, F1 and support, and\n"
      "the confusion matrix (rows: true class, columns: predicted class), with the\n"
      "macro average (each class that occurs counts the same) and the weighted\n"
      "average (each class by its support) of precision, recall and F1; a precision\n"
      "with nothing predicted counts as 0 in them. On the validation split the\n"
      "accuracy equals the trainer's epoch line.\n"
      "\n"
      "--input D scores the trainer's split of the data the model was trained on:\n"
      "by default its validation side only, every tenth record (a note says so).\n"
      "--test T scores a separate test file, every record with a label 1 to 7.\n"
      "\n"
      "When 'morvane-tool train' left its run record M.json beside the model, data\n"
      "whose column names (D.names) are not the model's is refused (--reorder\n"
      "takes them by name), and classes are numbered as in the training data\n"
      "unless the data records its own base.\n"
      "\n"
      "Several --model options score the models as one (the K fold models of a\n"
      "cross-validation, or the seed models of a sweep): each record's\n"
      "probabilities are the mean of the models' softmax probabilities, added in\n"
      "the order given, and its class the first greatest of them. The same models\n"
      "in the same order give the same figures. Each model is held in memory,\n"
      "20 MB a model.\n"
      "\n"
      "Options:\n"
      "  --model M                          the model file; several: used as one\n"
      "  --input D                          the training data, split as the trainer does\n"
      "  --test T                           a separate test file: every record\n"
      "  --split validation|training|all    which records of --input (default validation)\n"
      "  --max-samples N                    read at most N records, as the trainer does\n"
      "  --no-validation                    no validation split, as the trainer's option\n"
      "  --threads N|auto                   run on N threads (default: MORVANE_THREADS\n"
      "                                     when set, else every CPU this process may\n"
      "                                     use); the figures are the same for any N\n"
      "  --class-names FILE|A,B,...         the names of classes 1 to 7: a file of one\n"
      "                                     name a line, or a comma-separated list\n"
      "  --label-base 0|1                   the number of the first class as shown: 0\n"
      "                                     numbers them 0 to 6 (default: as recorded\n"
      "                                     beside the data by from-csv, else as in\n"
      "                                     the model's run record, else 1)\n"
      "  --reorder                          take the data's columns by their names\n"
      "                                     in the model's order\n"
      "  --normalize                        also the confusion matrix with each row\n"
      "                                     divided by its support\n"
      "  --json                             machine-readable output\n");
  // 37 is the width of the option column above, so that the progress options line up with the
  // others.
  print_progress_help(37);
  std::printf("  -h, --help                         this text\n");
}

// A NaN, a figure without a value, becomes a dash padded to the same ten characters as a number,
// which keeps the columns aligned: 0.5 prints as four spaces and 0.5000.
void print_figure(double value) {
  if (std::isnan(value)) {
    std::printf(" %9s", "-");
  } else {
    std::printf(" %9.4f", value);
  }
}

// Needs e.evaluated above 0: the accuracy and the mean loss divide by it without a check.
void print_text(const EvalSettings& settings, const Evaluation& e) {
  if (settings.models.size() == 1) {
    std::printf("Model: %s\n", settings.model);
  } else {
    std::printf("Models: %zu, used as one (the mean of their probabilities):", settings.models.size());
    for (const char* model : settings.models) std::printf(" %s", model);
    std::printf("\n");
  }
  if (settings.split_name == std::string_view("test")) {
    std::printf("Data:  %s (test data: every record", settings.input);
  } else {
    std::printf("Data:  %s (%s records", settings.input, settings.split_name);
  }
  if (settings.sample_limit != 0)
    std::printf(", --max-samples %llu", static_cast<unsigned long long>(settings.sample_limit));
  // An interval of 0 means there is no validation side; run_eval tests the same value to explain
  // an evaluation that came out empty.
  if (settings.validation_interval == 0) std::printf(", --no-validation");
  std::printf(")\n");
  std::printf("Accuracy: %llu/%llu (%.2f%%)\n", static_cast<unsigned long long>(e.correct),
              static_cast<unsigned long long>(e.evaluated),
              static_cast<double>(e.correct) * 100.0 / static_cast<double>(e.evaluated));
  std::printf("Mean loss: %.6f\n\n", e.loss_sum / static_cast<double>(e.evaluated));
  // The least width of the name column, which a longer class label widens: a label of 15
  // characters makes the header, the class rows and the averages all 15 wide.
  std::size_t width = 12;  // "weighted avg"
  for (int k = 0; k < CLASS_COUNT; ++k) width = std::max(width, class_label(settings, k).size());
  const int w = static_cast<int>(width);
  std::printf("%*s %9s %9s %9s %9s\n", w, "class", "precision", "recall", "F1", "support");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    std::printf("%*s", w, class_label(settings, k).c_str());
    print_figure(figures.precision());
    print_figure(figures.recall());
    print_figure(figures.f1());
    std::printf(" %9llu\n", static_cast<unsigned long long>(figures.support));
  }
  Averages macro, weighted;
  averages_of(e, macro, weighted);
  std::printf("\n");
  // std::pair deduces const char* for both names although the literals differ in length, so the
  // two pairs have one type and can stand in one braced list.
  for (const auto& [name, averages] : {std::pair{"macro avg", macro}, std::pair{"weighted avg", weighted}}) {
    std::printf("%*s", w, name);
    print_figure(averages.precision);
    print_figure(averages.recall);
    print_figure(averages.f1);
    std::printf(" %9llu\n", static_cast<unsigned long long>(e.evaluated));
  }
  if (!settings.class_names[0].empty()) {
    std::printf("\nClasses:");
    // With label base 0 the numbers run from 0 to 6, with 1 from 1 to 7; the last entry ends the
    // line instead of adding a comma.
    for (int k = 0; k < CLASS_COUNT; ++k)
      std::printf(" %d %s%s", k + settings.label_base, settings.class_names[k].c_str(),
                  k + 1 < CLASS_COUNT ? "," : "\n");
  }
  std::printf("\nConfusion matrix (rows: true class, columns: predicted class)\n");
  // The corner text is nine characters wide, as the %9d row heads below are, and each column takes
  // seven, so heads and counts line up until a count needs more than six digits.
  std::printf("true\\pred");
  for (int k = 0; k < CLASS_COUNT; ++k) std::printf(" %6d", k + settings.label_base);
  std::printf("\n");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    std::printf("%9d", k + settings.label_base);
    for (int j = 0; j < CLASS_COUNT; ++j) std::printf(" %6llu", static_cast<unsigned long long>(e.confusion[k][j]));
    std::printf("\n");
  }
  // Works from the same counts: with 45 of a class's 50 records on the diagonal, that cell shows
  // 0.900, the class's recall. A class without records has nothing to divide by, so its row is
  // dashes.
  if (settings.normalize) {
    std::printf("\nConfusion matrix, each row divided by its support\n");
    std::printf("true\\pred");
    for (int k = 0; k < CLASS_COUNT; ++k) std::printf(" %6d", k + settings.label_base);
    std::printf("\n");
    for (int k = 0; k < CLASS_COUNT; ++k) {
      const std::uint64_t support = figures_of(e, k).support;
      std::printf("%9d", k + settings.label_base);
      for (int j = 0; j < CLASS_COUNT; ++j) {
        if (support == 0) {
          std::printf(" %6s", "-");
        } else {
          std::printf(" %6.3f", static_cast<double>(e.confusion[k][j]) / static_cast<double>(support));
        }
      }
      std::printf("\n");
    }
  }
}

// Unlike print_text, gives raw values: the accuracy is a fraction, 0.9 for 45 of 50 and not
// 90.00%, and the limit and the interval are written even when 0. Needs e.evaluated above 0 as
// well.
void print_json(const EvalSettings& settings, const Evaluation& e) {
  JsonWriter json(stdout);
  json.begin_object();
  // One model gives the key "model" with a string, several give "models" with an array and
  // "model_count"; a reader of the output has to expect either.
  if (settings.models.size() == 1) {
    json.field("model", settings.model);
  } else {
    json.key("models").begin_array();
    for (const char* model : settings.models) json.value(model);
    json.end_array();
    json.field("model_count", static_cast<std::uint64_t>(settings.models.size()));
  }
  json.field("input", settings.input).field("split", settings.split_name);
  json.field("sample_limit", settings.sample_limit).field("validation_interval", settings.validation_interval);
  json.field("evaluated", e.evaluated).field("correct", e.correct);
  json.field("accuracy", static_cast<double>(e.correct) / static_cast<double>(e.evaluated));
  json.field("mean_loss", e.loss_sum / static_cast<double>(e.evaluated));
  json.key("classes").begin_array();
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    json.begin_object().field("class", k + settings.label_base);
    if (!settings.class_names[k].empty()) json.field("name", settings.class_names[k]);
    json.field("precision", figures.precision()).field("recall", figures.recall());
    json.field("f1", figures.f1()).field("support", figures.support).field("predicted", figures.predicted);
    json.end_object();
  }
  json.end_array();
  Averages macro, weighted;
  averages_of(e, macro, weighted);
  for (const auto& [name, averages] : {std::pair{"macro_avg", macro}, std::pair{"weighted_avg", weighted}}) {
    json.key(name).begin_object().field("precision", averages.precision).field("recall", averages.recall);
    json.field("f1", averages.f1).end_object();
  }
  // Rows and cells carry no class numbers; they stand in the order of the classes array, the row
  // for the true class and the cell for the predicted one.
  json.key("confusion").begin_array();
  for (const auto& row : e.confusion) {
    json.begin_array(true);
    for (std::uint64_t count : row) json.value(count);
    json.end_array();
  }
  json.end_array();
  if (settings.normalize) {
    json.key("confusion_normalized").begin_array();
    for (int k = 0; k < CLASS_COUNT; ++k) {
      const std::uint64_t support = figures_of(e, k).support;
      json.begin_array(true);
      for (std::uint64_t count : e.confusion[k]) {
        // NaN marks the cells of a class without records, so that its row keeps the full number of
        // cells.
        json.value(support == 0 ? std::nan("") : static_cast<double>(count) / static_cast<double>(support));
      }
      json.end_array();
    }
    json.end_array();
  }
  json.end_object().finish();
}

int read_settings(const ParsedArgs& parsed, EvalSettings& settings) {
  return read_scoring_settings(COMMAND, parsed, ModelCount::several, settings);
}

}  // namespace

// Works from the cheap checks to the costly ones: the command line, then the models, then the data
// file, then the forward passes. No figure goes to standard output until the whole evaluation is
// done, so a failure on the way leaves no partial report there.
int run_eval(std::span<char* const> args) {
  // The flag after each name tells whether the option takes a value; a new option has to be listed
  // here as well as read in the settings.
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--model", true},
                                                  {"--input", true},
                                                  {"--split", true},
                                                  {"--max-samples", true},
                                                  {"--no-validation", false},
                                                  {"--json", false},
                                                  {"--threads", true},
                                                  {"--test", true},
                                                  {"--class-names", true},
                                                  {"--normalize", false},
                                                  {"--label-base", true},
                                                  {"--reorder", false},
                                                  PROGRESS_OPTION,
                                                  QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  EvalSettings settings;
  if (const int code = read_settings(parsed, settings); code != EXIT_OK) return code;

  LoadedModels loaded;
  if (!load_models_reporting(COMMAND, settings.models, loaded)) return EXIT_FAILURE_RUNTIME;
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, settings.input, dataset)) return EXIT_FAILURE_RUNTIME;

  Evaluation e;
  Progress progress(COMMAND, settings.progress, record_count(settings.input, settings.sample_limit));
  std::uint64_t records_read = 0;
  // Outcome is what one record leaves behind: the second callback fills it and the third adds it
  // to e, so the scores themselves need not be kept.
  const bool ran = for_each_forward<Outcome>(
      loaded.models, dataset.file.get(), settings.sample_limit, settings.threads, settings.columns,
      [&](std::uint64_t index, const SampleRecord& record) {
        // Counts before the choice below, so progress covers records that are then left out. The
        // variable is a plain integer without a lock, so this callback must be called for one
        // record at a time.
        records_read = index + 1;
        progress.update(records_read);
        // The split goes by the record's index, not by a count of valid records: a record with a
        // bad label is left out but still uses up its place.
        return is_valid_label(record.label) && selected(settings.split, index, settings.validation_interval);
      },
      [per_record = loaded.models.size() * CLASS_COUNT](std::uint64_t, const SampleRecord& record, const float* scores,
                                                        Outcome& outcome) {
        // The span covers the scores of all models for this record, CLASS_COUNT for each, so three
        // models give 3 * 7 = 21. per_record is captured by value and the result goes only into
        // this record's outcome, so the callback itself writes nothing that calls on different
        // threads share.
        outcome = score_record(record.label, std::span(scores, per_record));
      },
      [&](const Outcome& outcome) { add_outcome(e, outcome); });
  if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);
  progress.finish(records_read);
  // Guards the divisions in both printers; a file in which no selected record has a valid label
  // ends here, with a reason instead of a NaN accuracy.
  if (e.evaluated == 0) {
    return report_failure(COMMAND, "no valid record of '%s' on the %s side%s", settings.input, settings.split_name,
                          settings.validation_interval == 0 && settings.split == Split::validation
                              ? " (--no-validation leaves no validation side)"
                              : "");
  }
  if (settings.json) {
    print_json(settings, e);
  } else {
    print_text(settings, e);
  }
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  // Scoring a test file as training data would score a tenth of it.
  if (!settings.json && !settings.split_given) {
    // Goes to standard error, so a redirected report holds the figures alone; with --json the
    // split field carries this information.
    std::fprintf(stderr,
                 "morvane-tool eval: note: scored the validation side of '%s' only (every tenth record, as the "
                 "trainer splits it); for a separate test file use --test, for every record --split all\n",
                 settings.input);
  }
  return EXIT_OK;
}
