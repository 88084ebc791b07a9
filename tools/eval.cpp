// eval: how well a model file classifies the records of a training-data file.
//
// The records, the split, the forward pass and the arg-max are the trainer's
// own, so on the validation side the accuracy is the figure of the trainer's
// epoch line for the same model and file. The loss is the training step's
// per-sample loss. The forward passes run in batches on --threads threads;
// the figures are summed in record order, so they do not depend on the
// thread count. Memory: the model, and per thread a few batches of records
// and the batch's activations.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "ensemble.h"
#include "forward_threads.h"
#include "json.h"
#include "label_base.h"
#include "line_reader.h"
#include "model/forward.h"
#include "progress.h"

namespace {

// Scores one or more models on the chosen records of a data file and prints the result as text or
// JSON. run_eval turns the arguments into EvalSettings, loads the models and gives
// for_each_forward three callbacks: one picks the records, one turns a record's scores into an
// Outcome, and one adds the Outcome to the Evaluation. Only the confusion matrix and a few totals
// are kept; figures_of and averages_of derive the other figures from them at print time. Both
// printers divide by the number of evaluated records, so run_eval has to stop before them when it
// is 0.
constexpr std::string_view COMMAND = "eval";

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
      "Options:\n"
      "  --model M                          the model file; given several times, the\n"
      "                                     models as one: the mean of their\n"
      "                                     probabilities, added in the order given\n"
      "  --input D                          the training data, split as the trainer does\n"
      "  --test T                           a separate test file: every record\n"
      "  --split validation|training|all    which records of --input (default validation)\n"
      "  --max-samples N                    read at most N records, as the trainer does\n"
      "  --no-validation                    no validation split, as the trainer's option\n"
      "  --threads N                        run on N threads (default: MORVANE_THREADS\n"
      "                                     when set, else every CPU this process may\n"
      "                                     use); the figures are the same for any N\n"
      "  --class-names FILE|A,B,...         the names of classes 1 to 7: a file of one\n"
      "                                     name a line, or a comma-separated list\n"
      "  --label-base 0|1                   the number of the first class as shown: 0\n"
      "                                     numbers them 0 to 6 (default: as recorded\n"
      "                                     beside the data by from-csv, else 1)\n"
      "  --normalize                        also the confusion matrix with each row\n"
      "                                     divided by its support\n"
      "  --json                             machine-readable output\n"
      "  --progress                         a plain progress line on standard error every\n"
      "                                     second (default: a rewritten line on a\n"
      "                                     terminal, otherwise one every ten seconds once\n"
      "                                     ten have passed)\n"
      "  --quiet                            no progress lines\n"
      "  -h, --help                         this text\n");
}

enum class Split { validation, training, all };  // a test file: all

// The char pointers are borrowed from the command line or from literals, not owned, so the
// arguments must outlive the settings. They are printed with %s and handed on as paths, which
// needs null-terminated text.
struct EvalSettings {
  const char* model = nullptr;      // the first
  std::vector<const char*> models;  // every --model, in order
  const char* input = nullptr;
  Split split = Split::validation;
  const char* split_name = "validation";
  std::uint64_t sample_limit = 0;
  // 0 means that there is no validation side, which is how --no-validation is passed on to
  // is_validation_record.
  std::uint64_t validation_interval = VALIDATION_INTERVAL;
  bool json = false;
  // Set by --split and by --test; while it is false, a text run ends with the note that only the
  // validation side was scored.
  bool split_given = false;
  bool normalize = false;
  std::array<std::string, CLASS_COUNT> class_names;  // empty: by number
  int label_base = 1;                                // the number of the first class as shown
  int threads = 1;
  ProgressMode progress = ProgressMode::automatic;
};

// The three counts must stay in step: the cells of `confusion` add up to `evaluated`, and its
// diagonal adds up to `correct`. averages_of relies on this, since it finds its total support from
// the matrix alone.
struct Evaluation {
  std::uint64_t confusion[CLASS_COUNT][CLASS_COUNT] = {};  // [true - 1][predicted - 1]
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double loss_sum = 0.0;
};

bool selected(Split split, std::uint64_t index, std::uint64_t interval) {
  switch (split) {
    case Split::validation:
      return is_validation_record(index, interval);
    case Split::training:
      return !is_validation_record(index, interval);
    case Split::all:
      return true;
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new Split value is left without a case.
  return false;
}

// The figures of one class, with NaN for a ratio whose divisor is 0; print_figure and averages_of
// each test for it. Example: 6 hits among 8 predicted and a support of 12 give a precision of
// 0.75, a recall of 0.5 and an F1 of 2 * 0.75 * 0.5 / 1.25 = 0.6.
struct ClassFigures {
  std::uint64_t support = 0;    // records of this true class
  std::uint64_t predicted = 0;  // records predicted as this class
  std::uint64_t hits = 0;
  double precision() const {
    return predicted == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(predicted);
  }
  double recall() const {
    return support == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(support);
  }
  // 0 for a class that was present or predicted but never hit; undefined
  // only for a class that was neither.
  double f1() const {
    // Without hits the formula below would meet a NaN or divide 0 by 0. Past this line both
    // support and predicted are at least `hits`, so precision and recall are defined and their sum
    // is above 0.
    if (hits == 0) return support == 0 && predicted == 0 ? std::nan("") : 0.0;
    const double p = precision(), r = recall();
    return 2.0 * p * r / (p + r);
  }
};

struct Averages {
  double precision = 0.0, recall = 0.0, f1 = 0.0;
};

// The macro and weighted averages over the classes that occur among the
// labels or the predictions; an undefined figure counts as 0.
void averages_of(const Evaluation& e, Averages& macro, Averages& weighted);

// `k` counts from 0. Row k of the matrix holds the records whose true class is k, so it sums to
// the support; column k holds those predicted as k. The diagonal cell belongs to both sums.
ClassFigures figures_of(const Evaluation& e, int k) {
  ClassFigures figures;
  for (int j = 0; j < CLASS_COUNT; ++j) {
    figures.support += e.confusion[k][j];
    figures.predicted += e.confusion[j][k];
  }
  figures.hits = e.confusion[k][k];
  return figures;
}

// Adds into `macro` and `weighted`, so both must come in as zeros. Example: a class with support 3
// and precision 1.0 and one with support 1 and precision 0.5 give a macro precision of 0.75 and a
// weighted one of (3 * 1.0 + 1 * 0.5) / 4 = 0.875.
void averages_of(const Evaluation& e, Averages& macro, Averages& weighted) {
  const auto defined = [](double value) { return std::isnan(value) ? 0.0 : value; };
  int classes = 0;
  std::uint64_t support = 0;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    // A class that was predicted but has no records is not skipped: it lowers the macro averages
    // through its zeros, while its weight of 0 keeps it out of the weighted ones.
    if (figures.support == 0 && figures.predicted == 0) continue;
    ++classes;
    support += figures.support;
    const double weight = static_cast<double>(figures.support);
    macro.precision += defined(figures.precision());
    macro.recall += defined(figures.recall());
    macro.f1 += defined(figures.f1());
    weighted.precision += weight * defined(figures.precision());
    weighted.recall += weight * defined(figures.recall());
    weighted.f1 += weight * defined(figures.f1());
  }
  // Neither divisor is 0 once at least one record was evaluated, because that record's class has
  // support. The weighted recall comes out as the accuracy, up to rounding, as each class's
  // support cancels and leaves the sum of the hits.
  for (double* value : {&macro.precision, &macro.recall, &macro.f1}) *value /= classes;
  for (double* value : {&weighted.precision, &weighted.recall, &weighted.f1}) *value /= static_cast<double>(support);
}

// An empty name falls back to the number, so a single class left empty in a comma-separated list
// is shown by number. With a label base of 0, k = 2 is shown as "2"; with 1, as "3".
std::string class_label(const EvalSettings& settings, int k) {
  return settings.class_names[k].empty() ? std::to_string(k + settings.label_base) : settings.class_names[k];
}

// Both branches print ten columns, one space and nine characters, to stay under the headings that
// print_text writes with the same widths.
void print_figure(double value) {
  if (std::isnan(value)) {
    std::printf(" %9s", "-");
  } else {
    std::printf(" %9.4f", value);
  }
}

void print_text(const EvalSettings& settings, const Evaluation& e) {
  if (settings.models.size() == 1) {
    std::printf("Model: %s\n", settings.model);
  } else {
    std::printf("Models: %zu, the mean of their probabilities:", settings.models.size());
    for (const char* model : settings.models) std::printf(" %s", model);
    std::printf("\n");
  }
  // Wrapped in a string_view so that the text is compared; two plain char pointers would be
  // compared by address.
  if (settings.split_name == std::string_view("test")) {
    std::printf("Data:  %s (test data: every record", settings.input);
  } else {
    std::printf("Data:  %s (%s records", settings.input, settings.split_name);
  }
  if (settings.sample_limit != 0)
    std::printf(", --max-samples %llu", static_cast<unsigned long long>(settings.sample_limit));
  if (settings.validation_interval == 0) std::printf(", --no-validation");
  std::printf(")\n");
  std::printf("Accuracy: %llu/%llu (%.2f%%)\n", static_cast<unsigned long long>(e.correct),
              static_cast<unsigned long long>(e.evaluated),
              static_cast<double>(e.correct) * 100.0 / static_cast<double>(e.evaluated));
  std::printf("Mean loss: %.6f\n\n", e.loss_sum / static_cast<double>(e.evaluated));
  // Starts at the length of the longest fixed row name and grows with the class names, so the
  // class rows and the two average rows share one first column.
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
  for (const auto& [name, averages] : {std::pair{"macro avg", macro}, std::pair{"weighted avg", weighted}}) {
    std::printf("%*s", w, name);
    print_figure(averages.precision);
    print_figure(averages.recall);
    print_figure(averages.f1);
    // Both average rows show the number of evaluated records as their support, which is the sum of
    // the class rows above.
    std::printf(" %9llu\n", static_cast<unsigned long long>(e.evaluated));
  }
  if (!settings.class_names[0].empty()) {
    // The matrices below label their rows and columns by number only, so this list is what ties a
    // number to its name.
    std::printf("\nClasses:");
    for (int k = 0; k < CLASS_COUNT; ++k)
      std::printf(" %d %s%s", k + settings.label_base, settings.class_names[k].c_str(),
                  k + 1 < CLASS_COUNT ? "," : "\n");
  }
  std::printf("\nConfusion matrix (rows: true class, columns: predicted class)\n");
  // This heading is nine characters long, the width of the %9d row labels below; the two have to
  // change together.
  std::printf("true\\pred");
  for (int k = 0; k < CLASS_COUNT; ++k) std::printf(" %6d", k + settings.label_base);
  std::printf("\n");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    std::printf("%9d", k + settings.label_base);
    for (int j = 0; j < CLASS_COUNT; ++j) std::printf(" %6llu", static_cast<unsigned long long>(e.confusion[k][j]));
    std::printf("\n");
  }
  if (settings.normalize) {
    std::printf("\nConfusion matrix, each row divided by its support\n");
    std::printf("true\\pred");
    for (int k = 0; k < CLASS_COUNT; ++k) std::printf(" %6d", k + settings.label_base);
    std::printf("\n");
    for (int k = 0; k < CLASS_COUNT; ++k) {
      const std::uint64_t support = figures_of(e, k).support;
      std::printf("%9d", k + settings.label_base);
      for (int j = 0; j < CLASS_COUNT; ++j) {
        // A class without records has no ratio to show. Otherwise each row adds up to 1 before
        // rounding, and its diagonal cell is the recall of that class: 45 of 60 gives 0.750.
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

// Prints the same Evaluation as print_text, with two differences a reader of the output must know:
// the accuracy is a fraction here (0.85, not 85%), and the classes carry a `predicted` count that
// the text table leaves out.
void print_json(const EvalSettings& settings, const Evaluation& e) {
  JsonWriter json(stdout);
  json.begin_object();
  // The key depends on the count: one model gives the string "model", several give the array
  // "models", never both. Scripts that read the output rely on this shape.
  if (settings.models.size() == 1) {
    json.field("model", settings.model);
  } else {
    json.key("models").begin_array();
    for (const char* model : settings.models) json.value(model);
    json.end_array();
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
  json.key("confusion").begin_array();
  // Rows are true classes and columns predicted ones, in the order of the "classes" array; the
  // numbers of the classes are not repeated here.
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
        json.value(support == 0 ? std::nan("") : static_cast<double>(count) / static_cast<double>(support));
      }
      json.end_array();
    }
    json.end_array();
  }
  json.end_object().finish();
}

// --class-names: a file of one name a line, or a comma-separated list.
int read_class_names(std::string_view value, std::array<std::string, CLASS_COUNT>& names) {
  std::vector<std::string> list;
  std::error_code error;
  // A value that names an existing regular file is always read as a file, and as a list only
  // otherwise. With the error_code overload a failed lookup does not throw but counts as no file,
  // so a mistyped file name without commas becomes a list of one name and is refused by the count.
  if (std::filesystem::is_regular_file(std::string(value), error)) {
    const std::string path(value);
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return report_failure(COMMAND, "cannot open '%s': %s", path.c_str(), std::strerror(errno));
    std::string line;
    for (LineRead read; (read = read_line(file.get(), line, 4096)) == LineRead::line;) {
      // Drops the carriage return of a file with CRLF line ends, which would otherwise become part
      // of the name. It comes before the test for an empty line, so blank lines are skipped in
      // such files too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) list.push_back(line);
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(COMMAND, "--class-names file '" + path + "' holds " + std::to_string(list.size()) +
                                      " names, one a line; it needs 7");
    }
  } else {
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      // For the last name `comma` is npos, and substr cuts the oversized length at the end of the
      // text. Empty pieces are kept, so the number of names is the number of commas plus one:
      // "a,,c" gives three.
      list.emplace_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(
          COMMAND, "--class-names needs a file of 7 names or 7 names between commas, not '" + std::string(value) + "'");
    }
  }
  // Reached only with exactly CLASS_COUNT entries, so the index stays within the list, and `names`
  // is left untouched by a refused value.
  for (int k = 0; k < CLASS_COUNT; ++k) names[k] = list[k];
  return EXIT_OK;
}

// The option readers report a refusal through `ok`, so several can run before the one test of it.
// Until that test the settings may hold unusable values, and the caller must drop them unless
// EXIT_OK comes back.
int read_settings(const ParsedArgs& parsed, EvalSettings& settings) {
  bool ok = true;
  settings.model = required_option(COMMAND, parsed, "--model", ok).data();
  // Walks over all the parsed options, not a single lookup, because --model may be repeated. The
  // order is kept, as the float sums of mean_probabilities depend on it.
  for (const auto& [option, value] : parsed.values) {
    if (option == "--model") settings.models.push_back(value.data());
  }
  const auto test = parsed.value("--test");
  if (test && parsed.value("--input")) return usage_error(COMMAND, "give --input (training data) or --test, not both");
  if (test && (parsed.has("--split") || parsed.has("--no-validation"))) {
    return usage_error(COMMAND, "--test scores every record; --split and --no-validation are for --input");
  }
  settings.input = test ? test->data() : required_option(COMMAND, parsed, "--input", ok).data();
  settings.sample_limit = count_option(COMMAND, parsed, "--max-samples", 0, ok);
  settings.threads = threads_option(COMMAND, parsed, ok);
  // Skipped after an earlier refusal, because it works with settings.input, which has no usable
  // path when that option was missing.
  if (ok) settings.label_base = label_base_option(COMMAND, parsed, settings.input, ok);
  if (!ok) return EXIT_USAGE;
  settings.validation_interval = parsed.has("--no-validation") ? 0 : VALIDATION_INTERVAL;
  settings.json = parsed.has("--json");
  settings.progress = progress_mode(parsed);
  settings.normalize = parsed.has("--normalize");
  if (const auto names = parsed.value("--class-names")) {
    if (const int code = read_class_names(*names, settings.class_names); code != EXIT_OK) return code;
  }
  // --split was refused together with --test above, so the block that follows cannot overwrite
  // these values.
  if (test) {
    settings.split = Split::all;
    settings.split_name = "test";
    settings.split_given = true;
  }
  if (const auto split = parsed.value("--split")) {
    if (*split == "validation") {
      settings.split = Split::validation;
    } else if (*split == "training") {
      settings.split = Split::training;
    } else if (*split == "all") {
      settings.split = Split::all;
    } else {
      return usage_error(COMMAND, "--split is validation, training or all, not '" + std::string(*split) + "'");
    }
    settings.split_name = split->data();
    settings.split_given = true;
  }
  return EXIT_OK;
}

}  // namespace

// Runs in a fixed order: settings, models, data file, the pass over the records, then the output.
// A refused option or an unusable file thus ends the command before any record is scored, and
// nothing goes to standard output until all figures are complete.
int run_eval(std::span<char* const> args) {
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
                                                  PROGRESS_OPTION,
                                                  QUIET_OPTION};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  EvalSettings settings;
  if (const int code = read_settings(parsed, settings); code != EXIT_OK) return code;

  // Each owner has its own heap allocation, so the addresses collected in `models` stay valid
  // while this vector grows. `owners` must live as long as those pointers are used.
  std::vector<std::unique_ptr<ModelOwner>> owners;
  std::vector<const TacticalModel*> models;
  for (const char* path : settings.models) {
    owners.push_back(std::make_unique<ModelOwner>());
    if (!load_model_reporting(COMMAND, path, *owners.back())) return EXIT_FAILURE_RUNTIME;
    models.push_back(&owners.back()->model);
  }
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, settings.input, dataset)) return EXIT_FAILURE_RUNTIME;

  // What one record adds to the figures, worked out on the thread that ran it.
  struct Outcome {
    std::int32_t label;
    std::int32_t predicted;
    bool has_loss;
    float loss;
  };
  Evaluation e;
  // The total and the updates count records read, not records scored, so the progress keeps moving
  // through the records that the split leaves out.
  Progress progress(COMMAND, settings.progress, record_count(settings.input, settings.sample_limit));
  std::uint64_t records_read = 0;
  const std::size_t model_count = models.size();
  const bool ran = for_each_forward<Outcome>(
      std::span<const TacticalModel* const>(models), dataset.file.get(), settings.sample_limit, settings.threads,
      [&](std::uint64_t index, const SampleRecord& record) {
        records_read = index + 1;
        progress.update(records_read);
        // The label test comes first and applies to every split, test files included. It also
        // protects the matrix: label - 1 is used as a row index later.
        return is_valid_label(record.label) && selected(settings.split, index, settings.validation_interval);
      },
      [model_count](std::uint64_t, const SampleRecord& record, const float* scores, Outcome& outcome) {
        // The buffer is local and the lambda captures only a copy of model_count, so calls on
        // different threads share nothing that they write; the result leaves through `outcome`
        // alone.
        float probabilities[CLASS_COUNT];
        outcome.label = record.label;
        if (model_count == 1) {
          // One model is judged by its raw scores, so the prediction does not depend on whether
          // the softmax succeeded. Several models have no common score, so their class is taken
          // from the mean probabilities, which must be computed first.
          outcome.predicted = predict_class(scores);
          outcome.has_loss = softmax_probabilities(scores, probabilities);
        } else {
          outcome.has_loss = mean_probabilities(std::span(scores, model_count * CLASS_COUNT), probabilities);
          outcome.predicted = predict_class(probabilities);
        }
        // The 0 only fills the field; has_loss decides whether the loss is added.
        outcome.loss = outcome.has_loss ? sample_loss(probabilities, record.label) : 0.0f;
      },
      [&](const Outcome& outcome) {
        if (outcome.has_loss) e.loss_sum += static_cast<double>(outcome.loss);
        // Labels and predictions count from 1 and the matrix from 0: a record of class 3 predicted
        // as 5 adds to confusion[2][4].
        ++e.confusion[outcome.label - 1][outcome.predicted - 1];
        if (outcome.predicted == outcome.label) ++e.correct;
        ++e.evaluated;
      });
  if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);
  progress.finish(records_read);
  // Must stay ahead of the printers, whose accuracy, mean loss and averages would all divide by 0.
  // It is reached when the split is empty or when no chosen record has a valid label.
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
  // Flushed and checked before the note, so that output which could not be written ends in a
  // failure code, not in EXIT_OK.
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  // Scoring a test file as training data would score a tenth of it.
  if (!settings.json && !settings.split_given) {
    // Goes to standard error, which keeps standard output to the figures alone when it is
    // redirected to a file.
    std::fprintf(stderr,
                 "morvane-tool eval: note: scored the validation side of '%s' only (every tenth record, as the "
                 "trainer splits it); for a separate test file use --test, for every record --split all\n",
                 settings.input);
  }
  return EXIT_OK;
}
