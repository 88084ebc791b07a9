#include "train/training_run.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "model/forward.h"
#include "model/kernels.h"
#include "model/model_file.h"
#include "train/thread_team.h"
#include "train/threaded_step.h"
#include "train/train_step.h"
#include "train/training_pass.h"
#include "train/validation_pass.h"

namespace {

// What a pass that may be cut short tells its caller.
enum class PassEnd { done, failed, stopped, diverged, checkpoint_failed, hook_failed };

bool seek_record(std::FILE* file, std::uint64_t index) {
  const auto offset = static_cast<off_t>(sizeof(DatasetHeader) + index * std::uint64_t{RECORD_BYTES});
  return ::fseeko(file, offset, SEEK_SET) == 0;
}

// The model is saved inside an epoch only once the pending update is in it.
PassEnd save_inside(const RunSetup& setup, TacticalModel& model, const RunPosition& at, const RunHooks& hooks) {
  if (!all_parameters_finite(model)) return PassEnd::diverged;
  if (!save_checkpoint(setup.output_path, model)) return PassEnd::checkpoint_failed;
  if (hooks.saved_inside && !hooks.saved_inside(at)) return PassEnd::hook_failed;
  return PassEnd::done;
}

// One training pass from `at` on: in file order, or in `order` when it is
// not null. Leaves `at` where the pass stopped.
PassEnd train_pass(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                   const std::vector<std::uint64_t>* order, RunPosition& at, const RunHooks& hooks) {
  const std::uint32_t start_ms = clock_milliseconds();
  OpenedDataset dataset = open_dataset(setup.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return PassEnd::failed;
  std::FILE* file = dataset.file.get();

  float class_weights[CLASS_COUNT];
  compute_class_weights(census, class_weights);
  std::optional<ThreadedStep> threaded;  // its threads end with the pass
  const Kernels& kernels = best_kernels();
  if (setup.threads > 1) threaded.emplace(kernels, setup.threads);
  PendingUpdate pending;  // the single thread's last w1 update, taken with the next forward pass
  const auto flush = [&] {
    if (threaded) threaded->flush(model);
    flush_update(kernels, model, pending);
  };

  // Trains on one record; then a checkpoint or a stop when one is due.
  const auto train = [&](const SampleRecord& sample) -> std::optional<PassEnd> {
    const float class_weight = class_weights[sample.label - 1];
    const float loss = threaded ? threaded->train(model, sample.features, sample.label, setup.learning_rate,
                                                  setup.label_smoothing, class_weight)
                                : train_sample_fused(kernels, model, pending, sample.features, sample.label,
                                                     setup.learning_rate, setup.label_smoothing, class_weight);
    at.loss_sum += static_cast<double>(loss);
    ++at.trained;
    if (hooks.trained) hooks.trained(at, start_ms);
    const bool stop = hooks.stop_requested && hooks.stop_requested();
    if (stop || (setup.checkpoint_every != 0 && at.trained % setup.checkpoint_every == 0)) {
      flush();
      if (const PassEnd saved = save_inside(setup, model, at, hooks); saved != PassEnd::done) return saved;
      if (stop) return PassEnd::stopped;
    }
    return std::nullopt;
  };

  SampleRecord record;
  if (order == nullptr) {
    if (at.next != 0 && !seek_record(file, at.next)) return PassEnd::failed;
    while (setup.sample_limit == 0 || at.next < setup.sample_limit) {
      if (!read_sample(file, record)) break;
      const std::uint64_t index = at.next++;
      if (!is_valid_label(record.label) || is_held_out(index, setup.hold_out)) continue;
      if (const std::optional<PassEnd> end = train(record)) return *end;
    }
  } else {
    while (at.next < order->size()) {
      if (!seek_record(file, (*order)[at.next]) || !read_sample(file, record)) break;
      ++at.next;
      if (!is_valid_label(record.label)) continue;  // the file changed since its census
      if (const std::optional<PassEnd> end = train(record)) return *end;
    }
  }
  flush();
  return at.trained > 0 ? PassEnd::done : PassEnd::failed;
}

struct ValidationTotals {
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double loss_sum = 0.0;
};

// The validation pass with the loss beside the counts: the validation file's
// every valid record, or the input's hold-out.
PassEnd validate(const RunSetup& setup, TacticalModel& model, const RunHooks& hooks, ValidationTotals& totals) {
  totals = {};
  const bool own_file = setup.validation_path != nullptr;
  if (!own_file && setup.hold_out.interval == 0) return PassEnd::done;
  const HoldOut hold_out = own_file ? HoldOut{1, 0} : setup.hold_out;
  const std::uint64_t limit = own_file ? 0 : setup.sample_limit;
  OpenedDataset dataset = open_dataset(own_file ? setup.validation_path : setup.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return PassEnd::failed;

  ForwardBatch batch;
  const bool batched = forward_batch_create(batch, FORWARD_BATCH);
  std::optional<ThreadTeam> team;  // its threads end with the pass
  if (batched && setup.threads > 1) team.emplace(setup.threads);
  std::int32_t labels[FORWARD_BATCH];
  int waiting = 0;
  float scores[CLASS_COUNT];
  float probabilities[CLASS_COUNT];
  const auto count = [&](std::int32_t label) {
    if (predict_class(scores) == label) ++totals.correct;
    ++totals.evaluated;
    if (softmax_probabilities(scores, probabilities)) totals.loss_sum += static_cast<double>(sample_loss(probabilities, label));
  };
  bool stopped = false;
  const auto evaluate_batch = [&] {
    if (team) {
      model_forward_batch_on_team(*team, best_kernels(), model, batch, waiting);
    } else {
      model_forward_batch(model, batch, waiting);
    }
    for (int n = 0; n < waiting; ++n) {
      batch_scores(batch, n, scores);
      count(labels[n]);
    }
    waiting = 0;
    stopped = hooks.stop_requested && hooks.stop_requested();
  };

  SampleRecord record;
  std::FILE* file = dataset.file.get();
  for (std::uint64_t index = 0; !stopped; ++index) {
    if (limit != 0 && index >= limit) break;
    if (!read_sample(file, record)) break;
    if (!is_valid_label(record.label) || !is_held_out(index, hold_out)) continue;
    if (!batched) {
      model_forward(model, record.features, scores);
      count(record.label);
      continue;
    }
    set_batch_features(batch, waiting, record.features);
    labels[waiting++] = record.label;
    if (waiting == FORWARD_BATCH) evaluate_batch();
  }
  if (waiting > 0 && !stopped) evaluate_batch();
  return stopped ? PassEnd::stopped : PassEnd::done;
}

RunEnd run_end_of(PassEnd end) {
  switch (end) {
    case PassEnd::stopped:
      return RunEnd::interrupted;
    case PassEnd::diverged:
      return RunEnd::diverged;
    case PassEnd::checkpoint_failed:
      return RunEnd::checkpoint_failed;
    case PassEnd::hook_failed:
      return RunEnd::hook_failed;
    default:
      return RunEnd::training_failed;
  }
}

double seconds_since(std::uint32_t start_ms) {
  return static_cast<double>(clock_milliseconds() - start_ms) / 1000.0;
}

// splitmix64: a small generator whose whole state is one 64-bit word.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// A draw from [0, bound), without bias (multiply and reject).
std::uint64_t draw_below(std::uint64_t& state, std::uint64_t bound) {
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next_random(state)) * bound;
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace

RunSetup setup_from_options(const TrainerOptions& options, int threads) {
  RunSetup setup;
  setup.input_path = options.input_path;
  setup.output_path = options.output_path;
  setup.epoch_count = options.epoch_count;
  setup.learning_rate = options.learning_rate;
  setup.label_smoothing = options.label_smoothing;
  setup.sample_limit = options.sample_limit;
  setup.hold_out = {options.validation_interval, 0};
  setup.threads = threads;
  return setup;
}

std::vector<std::uint64_t> shuffled_for_epoch(std::span<const std::uint64_t> items, std::uint64_t seed,
                                              std::int32_t epoch) {
  std::vector<std::uint64_t> order(items.begin(), items.end());
  std::uint64_t state = seed;
  state = next_random(state) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(epoch));
  for (std::size_t n = order.size(); n > 1; --n) std::swap(order[n - 1], order[draw_below(state, n)]);
  return order;
}

DatasetOpenOutcome count_run_records(const RunSetup& setup, DatasetCensus& census, int& error_number) {
  census = {};
  OpenedDataset dataset = open_dataset(setup.input_path);
  error_number = dataset.error_number;
  if (dataset.outcome != DatasetOpenOutcome::opened) return dataset.outcome;
  SampleRecord record;
  for_each_valid_record(dataset.file.get(), setup.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& sample) {
                          ++census.valid_samples;
                          ++census.class_samples[sample.label - 1];
                          const bool held_out = setup.validation_path == nullptr && is_held_out(index, setup.hold_out);
                          ++(held_out ? census.validation_samples : census.training_samples);
                        });
  return DatasetOpenOutcome::opened;
}

bool training_record_indices(const RunSetup& setup, std::vector<std::uint64_t>& indices) {
  indices.clear();
  OpenedDataset dataset = open_dataset(setup.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return false;
  SampleRecord record;
  for_each_valid_record(dataset.file.get(), setup.sample_limit, record, [&](std::uint64_t index, const SampleRecord&) {
    if (!is_held_out(index, setup.hold_out)) indices.push_back(index);
  });
  return true;
}

RunResult run_training(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                       const RunPosition& start, const RunHooks& hooks) {
  RunSetup training = setup;
  if (setup.validation_path != nullptr) training.hold_out = {0, 0};
  std::vector<std::uint64_t> indices;
  if (setup.shuffle && !training_record_indices(training, indices)) {
    return {RunEnd::training_failed, start};
  }

  RunPosition at = start;
  // 64-bit, so that an epoch count of INT32_MAX ends after its last epoch.
  for (std::int64_t epoch = start.epoch; epoch <= setup.epoch_count; ++epoch) {
    at.epoch = static_cast<std::int32_t>(epoch);
    const std::uint32_t start_ms = clock_milliseconds();
    if (!at.trained_whole) {
      std::vector<std::uint64_t> order;
      if (setup.shuffle) order = shuffled_for_epoch(indices, *setup.shuffle, at.epoch);
      const PassEnd end = train_pass(training, census, model, setup.shuffle ? &order : nullptr, at, hooks);
      if (end != PassEnd::done) return {run_end_of(end), at};
      at.trained_whole = true;
    }
    ValidationTotals totals;
    const PassEnd validated = validate(setup, model, hooks, totals);
    if (validated == PassEnd::failed) return {RunEnd::validation_failed, at};
    if (validated == PassEnd::stopped) {
      // The validation pass is simply run again on resuming.
      const PassEnd saved = save_inside(setup, model, at, hooks);
      return {saved == PassEnd::done ? RunEnd::interrupted : run_end_of(saved), at};
    }
    const EpochFigures figures{at.epoch,       at.trained,       at.loss_sum,         totals.evaluated,
                               totals.correct, totals.loss_sum, seconds_since(start_ms)};
    if (hooks.validated) hooks.validated(figures);

    // A diverged model must never replace the last good checkpoint.
    if (!all_parameters_finite(model)) return {RunEnd::diverged, at};
    if (!save_checkpoint(setup.output_path, model)) return {RunEnd::checkpoint_failed, at};
    const RunPosition next{static_cast<std::int32_t>(epoch < INT32_MAX ? epoch + 1 : epoch), 0, 0, 0.0, false};
    if (hooks.saved) {
      const int verdict = hooks.saved(figures, next);
      if (verdict < 0) return {RunEnd::hook_failed, at};
      if (verdict > 0) return {RunEnd::stopped, at};
    }
    at = next;
  }
  return {RunEnd::completed, at};
}
