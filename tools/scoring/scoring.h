#pragma once

// Scoring a model on the records of a training-data file, as eval does and
// as report and importance repeat it: which records (the trainer's split or
// a separate test file), what one record adds to the figures, and the
// per-class figures and their averages.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/trainer_options.h"
#include "data/dataset.h"
#include "io/progress.h"
#include "model/model.h"

enum class Split { validation, training, all };  // a test file: all

// The records to score and how: the options --model, --input or --test,
// --split, --max-samples, --no-validation, --threads, --class-names,
// --label-base, --progress and --quiet, shared by the commands that score a model.
struct ScoringSettings {
  const char* model = nullptr;      // the first --model
  std::vector<const char*> models;  // every --model, in the order given
  const char* input = nullptr;
  Split split = Split::validation;
  const char* split_name = "validation";
  std::uint64_t sample_limit = 0;
  std::uint64_t validation_interval = VALIDATION_INTERVAL;
  bool json = false;
  bool split_given = false;
  bool normalize = false;
  std::array<std::string, CLASS_COUNT> class_names;  // empty: by number
  int label_base = 1;                                // the number of the first class as shown
  std::vector<int> columns;                          // the data's column of each feature; empty: as stored
  int threads = 1;
  ProgressMode progress = ProgressMode::automatic;
};

bool selected(Split split, std::uint64_t index, std::uint64_t interval);

// The class's name, or its number when the classes have no names.
std::string class_label(const ScoringSettings& settings, int k);

struct Evaluation {
  std::uint64_t confusion[CLASS_COUNT][CLASS_COUNT] = {};  // [true - 1][predicted - 1]
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double loss_sum = 0.0;
};

// What one record adds to the figures, worked out on the thread that ran it.
struct Outcome {
  std::int32_t label;
  std::int32_t predicted;
  bool has_loss;
  float loss;
  float top_probability;  // NaN when the scores give no probabilities
};

// The outcome of a record of `label` (1 to 7) with these scores, through the
// trainer's arg-max, softmax and per-sample loss; with the scores of several
// models (CLASS_COUNT each), through the mean of their probabilities.
Outcome score_record(std::int32_t label, std::span<const float> scores);

// Adds an outcome to the figures; called in record order.
void add_outcome(Evaluation& e, const Outcome& outcome);

struct ClassFigures {
  std::uint64_t support = 0;    // records of this true class
  std::uint64_t predicted = 0;  // records predicted as this class
  std::uint64_t hits = 0;
  double precision() const;
  double recall() const;
  // 0 for a class that was present or predicted but never hit; undefined
  // only for a class that was neither.
  double f1() const;
};

struct Averages {
  double precision = 0.0, recall = 0.0, f1 = 0.0;
};

ClassFigures figures_of(const Evaluation& e, int k);

// The macro and weighted averages over the classes that occur among the
// labels or the predictions; an undefined figure counts as 0.
void averages_of(const Evaluation& e, Averages& macro, Averages& weighted);

// f1 to f302.
std::vector<std::string> default_feature_names();

// The feature names of the data at `data_path` (its ".names" file), or f1 to f302.
std::vector<std::string> feature_names_of(std::string_view command, const char* data_path);

// Reads the records `settings` chooses and keeps a uniform sample of at most
// `capacity` of them (0: all), drawn with `seed`, in file order. Prints why
// and gives false when the data cannot be read or holds no such record.
bool sample_records(std::string_view command, const ScoringSettings& settings, std::uint64_t capacity,
                    std::uint64_t seed, std::vector<SampleRecord>& records);
