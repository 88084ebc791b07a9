// eval: how well a model file classifies the records of a training-data file.
//
// The records, the split, the forward pass and the arg-max are the trainer's
// own, so on the validation side the accuracy is the figure of the trainer's
// epoch line for the same model and file. The loss is the training step's
// per-sample loss. The forward passes run in batches on --threads threads;
// the figures are summed in record order, so they do not depend on the
// thread count. Memory: the model, and per thread a few batches of records
// and the batch's activations.
#include <cmath>
#include <cstdio>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "forward_threads.h"
#include "json.h"
#include "model/forward.h"
#include "train/train_step.h"
#include "train/validation_pass.h"

namespace {

constexpr std::string_view COMMAND = "eval";

void print_help() {
  std::printf(
      "Usage: morvane-tool eval --model M --input D [options]\n"
      "\n"
      "Evaluates a model file on a training-data file with the trainer's reader,\n"
      "split, forward pass and arg-max: accuracy, mean loss (the training step's\n"
      "per-sample cross-entropy), per-class precision, recall, F1 and support, and\n"
      "the confusion matrix (rows: true class, columns: predicted class). On the\n"
      "validation split the accuracy equals the trainer's epoch line.\n"
      "\n"
      "Options:\n"
      "  --model M                          the model file\n"
      "  --input D                          the training-data file\n"
      "  --split validation|training|all    which records (default validation)\n"
      "  --max-samples N                    read at most N records, as the trainer does\n"
      "  --no-validation                    no validation split, as the trainer's option\n"
      "  --threads N                        run on N threads (default: every CPU this\n"
      "                                     process may use); the figures are the same\n"
      "                                     for any N\n"
      "  --json                             machine-readable output\n"
      "  -h, --help                         this text\n");
}

enum class Split { validation, training, all };

struct EvalSettings {
  const char* model = nullptr;
  const char* input = nullptr;
  Split split = Split::validation;
  const char* split_name = "validation";
  std::uint64_t sample_limit = 0;
  std::uint64_t validation_interval = 10;
  bool json = false;
  int threads = 1;
};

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
  return false;
}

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
    if (hits == 0) return support == 0 && predicted == 0 ? std::nan("") : 0.0;
    const double p = precision(), r = recall();
    return 2.0 * p * r / (p + r);
  }
};

ClassFigures figures_of(const Evaluation& e, int k) {
  ClassFigures figures;
  for (int j = 0; j < CLASS_COUNT; ++j) {
    figures.support += e.confusion[k][j];
    figures.predicted += e.confusion[j][k];
  }
  figures.hits = e.confusion[k][k];
  return figures;
}

void print_figure(double value) {
  if (std::isnan(value)) {
    std::printf(" %9s", "-");
  } else {
    std::printf(" %9.4f", value);
  }
}

void print_text(const EvalSettings& settings, const Evaluation& e) {
  std::printf("Model: %s\n", settings.model);
  std::printf("Data:  %s (%s records", settings.input, settings.split_name);
  if (settings.sample_limit != 0)
    std::printf(", --max-samples %llu", static_cast<unsigned long long>(settings.sample_limit));
  if (settings.validation_interval == 0) std::printf(", --no-validation");
  std::printf(")\n");
  std::printf("Accuracy: %llu/%llu (%.2f%%)\n", static_cast<unsigned long long>(e.correct),
              static_cast<unsigned long long>(e.evaluated),
              static_cast<double>(e.correct) * 100.0 / static_cast<double>(e.evaluated));
  std::printf("Mean loss: %.6f\n\n", e.loss_sum / static_cast<double>(e.evaluated));
  std::printf("class %9s %9s %9s %9s\n", "precision", "recall", "F1", "support");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    std::printf("%5d", k + 1);
    print_figure(figures.precision());
    print_figure(figures.recall());
    print_figure(figures.f1());
    std::printf(" %9llu\n", static_cast<unsigned long long>(figures.support));
  }
  std::printf("\nConfusion matrix (rows: true class, columns: predicted class)\n");
  std::printf("true\\pred");
  for (int k = 0; k < CLASS_COUNT; ++k) std::printf(" %6d", k + 1);
  std::printf("\n");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    std::printf("%9d", k + 1);
    for (int j = 0; j < CLASS_COUNT; ++j) std::printf(" %6llu", static_cast<unsigned long long>(e.confusion[k][j]));
    std::printf("\n");
  }
}

void print_json(const EvalSettings& settings, const Evaluation& e) {
  JsonWriter json(stdout);
  json.begin_object().field("model", settings.model).field("input", settings.input).field("split", settings.split_name);
  json.field("sample_limit", settings.sample_limit).field("validation_interval", settings.validation_interval);
  json.field("evaluated", e.evaluated).field("correct", e.correct);
  json.field("accuracy", static_cast<double>(e.correct) / static_cast<double>(e.evaluated));
  json.field("mean_loss", e.loss_sum / static_cast<double>(e.evaluated));
  json.key("classes").begin_array();
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures figures = figures_of(e, k);
    json.begin_object().field("class", k + 1).field("precision", figures.precision()).field("recall", figures.recall());
    json.field("f1", figures.f1()).field("support", figures.support).field("predicted", figures.predicted);
    json.end_object();
  }
  json.end_array().key("confusion").begin_array();
  for (const auto& row : e.confusion) {
    json.begin_array(true);
    for (std::uint64_t count : row) json.value(count);
    json.end_array();
  }
  json.end_array().end_object().finish();
}

int read_settings(const ParsedArgs& parsed, EvalSettings& settings) {
  bool ok = true;
  settings.model = required_option(COMMAND, parsed, "--model", ok).data();
  settings.input = required_option(COMMAND, parsed, "--input", ok).data();
  settings.sample_limit = count_option(COMMAND, parsed, "--max-samples", 0, ok);
  settings.threads = threads_option(COMMAND, parsed, ok);
  if (!ok) return EXIT_USAGE;
  settings.validation_interval = parsed.has("--no-validation") ? 0 : 10;
  settings.json = parsed.has("--json");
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
  }
  return EXIT_OK;
}

}  // namespace

int run_eval(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--model", true},          {"--input", true},
                                                  {"--split", true},          {"--max-samples", true},
                                                  {"--no-validation", false}, {"--json", false},
                                                  {"--threads", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 0, print_help, parsed)) return *done;
  EvalSettings settings;
  if (const int code = read_settings(parsed, settings); code != EXIT_OK) return code;

  ModelOwner owner;
  if (!load_model_reporting(COMMAND, settings.model, owner)) return EXIT_FAILURE_RUNTIME;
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
  const bool ran = for_each_forward<Outcome>(
      owner.model, dataset.file.get(), settings.sample_limit, settings.threads,
      [&](std::uint64_t index, const SampleRecord& record) {
        return is_valid_label(record.label) && selected(settings.split, index, settings.validation_interval);
      },
      [](std::uint64_t, const SampleRecord& record, const float* scores, Outcome& outcome) {
        float probabilities[CLASS_COUNT];
        outcome.label = record.label;
        outcome.predicted = predict_class(scores);
        outcome.has_loss = softmax_probabilities(scores, probabilities);
        outcome.loss = outcome.has_loss ? sample_loss(probabilities, record.label) : 0.0f;
      },
      [&](const Outcome& outcome) {
        if (outcome.has_loss) e.loss_sum += static_cast<double>(outcome.loss);
        ++e.confusion[outcome.label - 1][outcome.predicted - 1];
        if (outcome.predicted == outcome.label) ++e.correct;
        ++e.evaluated;
      });
  if (!ran) return report_failure(COMMAND, "cannot allocate the batches of %d threads", settings.threads);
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
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}
