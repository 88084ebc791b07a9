/*
 * Turns model scores into evaluation figures and picks the records to sample. score_record works
 * out one record without shared state; add_outcome then folds each outcome into an Evaluation,
 * which has no lock of its own. The per-class figures and their averages are derived from the
 * confusion matrix alone. Labels and predictions count from 1, while class indexes such as k count
 * from 0.
 */
#include "scoring/scoring.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file_handle.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/line_reader.h"
#include "model/forward.h"
#include "run/column_names.h"
#include "run/label_base.h"
#include "run/model_use.h"
#include "scoring/ensemble.h"
#include "scoring/forward_threads.h"
#include "scoring/permutation_importance.h"

bool selected(Split split, std::uint64_t index, std::uint64_t interval) {
  switch (split) {
    case Split::validation:
      return is_validation_record(index, interval);
    case Split::training:
      // The exact complement of validation, so for a given interval each index falls on one side
      // only.
      return !is_validation_record(index, interval);
    case Split::all:
      return true;
  }
  return false;
}

std::string class_label(const ScoringSettings& settings, int k) {
  return settings.class_names[k].empty() ? std::to_string(k + settings.label_base) : settings.class_names[k];
}

Outcome score_record(std::int32_t label, std::span<const float> scores) {
  const Answer answer = answer_of(scores);
  Outcome outcome;
  outcome.label = label;
  outcome.predicted = answer.predicted;
  outcome.has_loss = answer.has_probabilities;
  // The 0 only fills the field: add_outcome leaves it out of the loss when has_loss is false, yet
  // still counts the record in evaluated.
  outcome.loss = outcome.has_loss ? sample_loss(answer.probabilities, label) : 0.0f;
  outcome.top_probability = outcome.has_loss ? answer.probabilities[outcome.predicted - 1] : std::nanf("");
  return outcome;
}

void add_outcome(Evaluation& e, const Outcome& outcome) {
  if (outcome.has_loss) e.loss_sum += static_cast<double>(outcome.loss);
  // Both numbers index the matrix directly, so they must lie in 1 to CLASS_COUNT.
  ++e.confusion[outcome.label - 1][outcome.predicted - 1];
  if (outcome.predicted == outcome.label) ++e.correct;
  ++e.evaluated;
}

double ClassFigures::precision() const {
  return predicted == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(predicted);
}

double ClassFigures::recall() const {
  return support == 0 ? std::nan("") : static_cast<double>(hits) / static_cast<double>(support);
}

double ClassFigures::f1() const {
  // Without hits, precision and recall are each 0 or undefined, and the formula below would give
  // NaN. With hits, neither is 0: support 10, predicted 5 and hits 4 give 0.8 and 0.4, so 0.64 /
  // 1.2, about 0.53.
  if (hits == 0) return support == 0 && predicted == 0 ? std::nan("") : 0.0;
  const double p = precision(), r = recall();
  return 2.0 * p * r / (p + r);
}

ClassFigures figures_of(const Evaluation& e, int k) {
  ClassFigures figures;
  for (int j = 0; j < CLASS_COUNT; ++j) {
    // Row k holds the records truly of class k, column k those predicted as it; the diagonal cell
    // counts in both.
    figures.support += e.confusion[k][j];
    figures.predicted += e.confusion[j][k];
  }
  figures.hits = e.confusion[k][k];
  return figures;
}

// Adds into macro and weighted, so both must come in zeroed. Two classes with support 3 and 1 and
// recall 1 and 0 give a macro recall of 0.5 and a weighted one of 0.75. With no records, 0 is
// divided by 0 and the averages are NaN.
void averages_of(const Evaluation& e, Averages& macro, Averages& weighted) {
  const auto defined = [](double value) { return std::isnan(value) ? 0.0 : value; };
  int classes = 0;
  std::uint64_t support = 0;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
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
  // A capacity of 0 becomes a bound no file reaches, so every chosen record is kept.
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
