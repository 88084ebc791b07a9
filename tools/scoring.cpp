/*
 * Turns a command's arguments into the settings of a scoring run, and raw class scores into the
 * figures drawn from them. read_scoring_settings fills a ScoringSettings or returns the exit code
 * to end with. For each record, score_record reduces the scores to an Outcome and add_outcome
 * tallies it in an Evaluation, from whose confusion matrix figures_of and averages_of derive
 * precision, recall and F1. Labels and predicted classes count from 1, while the matrix, the class
 * names and every k here count from 0.
 */
#include "scoring.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file_handle.h"
#include "column_names.h"
#include "ensemble.h"
#include "failure.h"
#include "forward_threads.h"
#include "input_files.h"
#include "label_base.h"
#include "line_reader.h"
#include "model/forward.h"
#include "model_use.h"
#include "permutation_importance.h"

// A value that names a regular file is read as one even if it contains commas; anything else is
// split as a list. `names` is written only once the count is right, so a refused value leaves it
// as it was.
int read_class_names(std::string_view command, std::string_view value, std::array<std::string, CLASS_COUNT>& names) {
  std::vector<std::string> list;
  std::error_code error;
  if (std::filesystem::is_regular_file(std::string(value), error)) {
    const std::string path(value);
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return report_failure(command, "cannot open '%s': %s", path.c_str(), std::strerror(errno));
    std::string line;
    for (LineRead read; (read = read_line(file.get(), line, 4096)) == LineRead::line;) {
      // The carriage return goes first, so that a blank line ending in CRLF is skipped too instead
      // of counting as a name.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) list.push_back(line);
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(command, "--class-names file '" + path + "' holds " + std::to_string(list.size()) +
                                      " names, one a line; it needs 7");
    }
  } else {
    // Empty fields are kept and counted: "a,,b" gives three entries, and class_label later shows
    // the number for the empty one. For the last field `comma` is npos, and substr cuts the
    // overlong length at the end of the value.
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      list.emplace_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (list.size() != CLASS_COUNT) {
      return usage_error(
          command, "--class-names needs a file of 7 names or 7 names between commas, not '" + std::string(value) + "'");
    }
  }
  for (int k = 0; k < CLASS_COUNT; ++k) names[k] = list[k];
  return EXIT_OK;
}

// The model, input and split names are kept as bare pointers into the argument text, so that text
// must outlive `settings`. Failures of the option readers gather in `ok`, which is tested before
// the files are examined and again after the label base is chosen.
int read_scoring_settings(std::string_view command, const ParsedArgs& parsed, ModelCount model_count,
                          ScoringSettings& settings) {
  bool ok = true;
  settings.models = model_paths(parsed);
  if (model_count == ModelCount::one) {
    if (const auto refused = refuse_several_models(command, parsed)) return *refused;
  }
  settings.model = required_option(command, parsed, "--model", ok).data();
  if (!settings.models.empty()) settings.model = settings.models.front();
  const auto test = parsed.value("--test");
  if (test && parsed.value("--input")) return usage_error(command, "give --input (training data) or --test, not both");
  if (test && (parsed.has("--split") || parsed.has("--no-validation"))) {
    return usage_error(command, "--test scores every record; --split and --no-validation are for --input");
  }
  settings.input = test ? test->data() : required_option(command, parsed, "--input", ok).data();
  settings.sample_limit = count_option(command, parsed, "--max-samples", 0, ok);
  settings.threads = threads_option(command, parsed, ok);
  if (!ok) return EXIT_USAGE;
  // One entry per model, in the order of settings.models, so that the two lists can be read side
  // by side.
  std::vector<std::optional<ModelUse>> uses;
  for (const char* model : settings.models) uses.push_back(read_model_use(command, model));
  if (const auto refused =
          match_columns(command, uses, settings.models, settings.input, parsed.has("--reorder"), settings.columns)) {
    return *refused;
  }
  settings.label_base = shown_label_base(command, parsed, settings.input, uses, ok);
  if (!ok) return EXIT_USAGE;
  settings.validation_interval = parsed.has("--no-validation") ? 0 : VALIDATION_INTERVAL;
  settings.json = parsed.has("--json");
  settings.progress = progress_mode(parsed);
  settings.normalize = parsed.has("--normalize");
  if (const auto names = parsed.value("--class-names")) {
    if (const int code = read_class_names(command, *names, settings.class_names); code != EXIT_OK) return code;
  }
  // This cannot clash with the block below, since --test together with --split was refused above.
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
      return usage_error(command, "--split is validation, training or all, not '" + std::string(*split) + "'");
    }
    settings.split_name = split->data();
    settings.split_given = true;
  }
  return EXIT_OK;
}

// Training is the exact complement of validation for the same interval, so no record is on both
// sides or on neither.
bool selected(Split split, std::uint64_t index, std::uint64_t interval) {
  switch (split) {
    case Split::validation:
      return is_validation_record(index, interval);
    case Split::training:
      return !is_validation_record(index, interval);
    case Split::all:
      return true;
  }
  return false;
}

// With a label base of 1, k = 0 without a name shows as "1"; with a base of 0 it shows as "0".
std::string class_label(const ScoringSettings& settings, int k) {
  return settings.class_names[k].empty() ? std::to_string(k + settings.label_base) : settings.class_names[k];
}

// Without probabilities the loss is a placeholder 0 and the top probability NaN, so has_loss must
// be checked before either is used. The predicted class is set in both cases.
Outcome score_record(std::int32_t label, std::span<const float> scores) {
  const Answer answer = answer_of(scores);
  Outcome outcome;
  outcome.label = label;
  outcome.predicted = answer.predicted;
  outcome.has_loss = answer.has_probabilities;
  outcome.loss = outcome.has_loss ? sample_loss(answer.probabilities, label) : 0.0f;
  outcome.top_probability = outcome.has_loss ? answer.probabilities[outcome.predicted - 1] : std::nanf("");
  return outcome;
}

// Rows are true classes and columns predicted ones: label 2 predicted as 5 adds to
// confusion[1][4]. The label must already be valid, as it is used as an index unchecked. A record
// without a loss still counts in the matrix and in `evaluated`.
void add_outcome(Evaluation& e, const Outcome& outcome) {
  if (outcome.has_loss) e.loss_sum += static_cast<double>(outcome.loss);
  ++e.confusion[outcome.label - 1][outcome.predicted - 1];
  if (outcome.predicted == outcome.label) ++e.correct;
  ++e.evaluated;
}

// NaN marks a class that was never predicted, which differs from 0, predicted but never rightly.
double ClassFigures::precision() const {
  return predicted == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(predicted);
}

double ClassFigures::recall() const {
  return support == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(support);
}

// No hits is settled first, because p + r would then be 0 or NaN. With 6 hits, 8 predicted and a
// support of 12, p is 0.75, r is 0.5 and F1 is 0.6.
double ClassFigures::f1() const {
  if (hits == 0) return support == 0 && predicted == 0 ? std::nan("") : 0.0;
  const double p = precision(), r = recall();
  return 2.0 * p * r / (p + r);
}

// Row k sums to the records truly of the class, column k to those predicted as it; the diagonal
// cell is in both.
ClassFigures figures_of(const Evaluation& e, int k) {
  ClassFigures figures;
  for (int j = 0; j < CLASS_COUNT; ++j) {
    figures.support += e.confusion[k][j];
    figures.predicted += e.confusion[j][k];
  }
  figures.hits = e.confusion[k][k];
  return figures;
}

// Adds to both results, so they must come in zeroed. Recalls of 1.0 on 30 records and 0.5 on 10
// give a macro recall of 0.75 and a weighted one of 0.875.
void averages_of(const Evaluation& e, Averages& macro, Averages& weighted) {
  // An undefined figure counts as 0: a class predicted but without records lowers the macro
  // recall, yet has no weight in the weighted one.
  const auto defined = [](double value) { return std::isnan(value) ? 0.0 : value; };
  int classes = 0;
  std::uint64_t support = 0;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    // A class absent from both labels and predictions is left out of the macro divisor too.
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
  for (double* value : {&macro.precision, &macro.recall, &macro.f1}) *value /= classes;
  for (double* value : {&weighted.precision, &weighted.recall, &weighted.f1}) *value /= static_cast<double>(support);
}

std::vector<std::string> feature_names_of(std::string_view command, const char* data_path) {
  const std::optional<ColumnNames> kept = read_column_names(command, data_path);
  return (kept ? *kept : default_column_names()).features;
}

bool sample_records(std::string_view command, const ScoringSettings& settings, std::uint64_t capacity,
                    std::uint64_t seed, std::vector<SampleRecord>& records) {
  OpenedDataset dataset;
  if (!open_dataset_reporting(command, settings.input, dataset)) return false;
  // A capacity of 0 keeps every selected record, as the reservoir then never fills.
  RecordSample sample(capacity == 0 ? UINT64_MAX : capacity, seed);
  SampleRecord record;
  for_each_record(dataset.file.get(), settings.sample_limit, record,
                  [&](std::uint64_t index, const SampleRecord& read) {
                    if (is_valid_label(read.label) && selected(settings.split, index, settings.validation_interval))
                      sample.offer(index, read);
                  });
  records = sample.take();
  if (records.empty()) {
    report_failure(command, "no valid record of '%s' on the %s side", settings.input, settings.split_name);
    return false;
  }
  return true;
}

std::vector<std::string> default_feature_names() { return default_column_names().features; }
