/*
 * Drives a training run as a loop over epochs, each a training pass, a validation pass and a save,
 * with the caller's hooks called between the steps. One RunPosition carries the progress: the
 * training pass advances it, saves hand it to the hooks, and every exit returns it, so a run can
 * start again from the middle of an epoch. Saves inside an epoch and after it follow the same
 * order: finite check, committing hook, model file, saved hook. The helpers count the input's
 * records, list the training ones and shuffle them for an epoch.
 */
#include "train/training_run.h"

#include <limits>
#include <utility>

#include "base/shuffle.h"
#include "base/splitmix64.h"
#include "model/model_file.h"
#include "train/training_pass.h"
#include "train/validation_pass.h"

namespace {

// The model is saved inside an epoch only once the pending update is in it.
PassEnd save_inside(const RunSetup& setup, TacticalModel& model, const RunPosition& at, const RunHooks& hooks) {
  // Checked before the committing hook, so a diverged model leaves both the hook's own files and
  // the checkpoint untouched.
  if (!all_parameters_finite(model)) return PassEnd::diverged;
  if (hooks.committing_inside && !hooks.committing_inside(at)) return PassEnd::hook_failed;
  if (setup.output_path != nullptr && !save_checkpoint(setup.output_path, model)) return PassEnd::checkpoint_failed;
  if (hooks.saved_inside && !hooks.saved_inside(at)) return PassEnd::hook_failed;
  return PassEnd::done;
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
    // Both callers deal with done before converting, so it does not arrive here as a failure.
    default:
      return RunEnd::training_failed;
  }
}

}  // namespace

double plateau_figure(const PlateauRule& rule, const EpochFigures& figures) {
  if (figures.evaluated == 0) return std::numeric_limits<double>::quiet_NaN();  // no improvement
  // Converted first because dividing the two counts as integers would give 0 for 30 correct of 40
  // instead of 0.75.
  const auto evaluated = static_cast<double>(figures.evaluated);
  return rule.higher_is_better ? static_cast<double>(figures.correct) / evaluated
                               : figures.validation_loss_sum / evaluated;
}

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
  // The seed is mixed before the epoch goes in: a plain seed ^ epoch would give seed 1, epoch 2
  // and seed 2, epoch 1 the same state, 3.
  state = splitmix64_next(state) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(epoch));
  shuffle_in_place(std::span(order), state);
  return order;
}

DatasetOpenOutcome count_run_records(const RunSetup& setup, DatasetCensus& census, int& error_number) {
  census = {};
  RecordSource source;
  error_number = 0;
  if (const DatasetOpenOutcome outcome = open_records(setup.input_path, setup.input_records, source, &error_number);
      outcome != DatasetOpenOutcome::opened) {
    return outcome;
  }
  SampleRecord record;
  for_each_valid_source_record(
      source, setup.sample_limit, record, [&](std::uint64_t index, const SampleRecord& sample) {
        ++census.valid_samples;
        ++census.class_samples[sample.label - 1];
        // With a validation file each valid record counts as a training sample, matching the
        // hold-out that run_training clears in that case.
        const bool held_out = !has_validation_data(setup) && is_held_out(index, setup.hold_out);
        ++(held_out ? census.validation_samples : census.training_samples);
      });
  return DatasetOpenOutcome::opened;
}

bool training_record_indices(const RunSetup& setup, std::vector<std::uint64_t>& indices) {
  indices.clear();
  RecordSource source;
  if (open_records(setup.input_path, setup.input_records, source) != DatasetOpenOutcome::opened) return false;
  SampleRecord record;
  for_each_valid_source_record(source, setup.sample_limit, record, [&](std::uint64_t index, const SampleRecord&) {
    // Only the hold-out is looked at here, not whether there is a validation file, so run_training
    // passes its adjusted copy of the setup.
    if (!is_held_out(index, setup.hold_out)) indices.push_back(index);
  });
  return true;
}

RunResult run_training(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                       const RunPosition& start, const RunHooks& hooks) {
  RunSetup training = setup;
  if (has_validation_data(setup)) training.hold_out = {0, 0};
  PlateauState plateau = setup.plateau_state;
  if (setup.plateau.enabled) training.plateau_scale = plateau.scale;
  std::vector<std::uint64_t> indices;
  if (setup.shuffle && !training_record_indices(training, indices)) {
    return {RunEnd::training_failed, start};
  }

  // A start beyond the last epoch skips the loop and returns completed with the position
  // unchanged.
  RunPosition at = start;
  // 64-bit, so that an epoch count of INT32_MAX ends after its last epoch.
  for (std::int64_t epoch = start.epoch; epoch <= setup.epoch_count; ++epoch) {
    at.epoch = static_cast<std::int32_t>(epoch);
    const std::uint32_t start_ms = clock_milliseconds();
    // Already true when the run resumes from a stop during validation: the epoch's records are not
    // trained twice.
    if (!at.trained_whole) {
      std::vector<std::uint64_t> order;
      // Shuffled from the file-order list, not from the last epoch's order, so a resumed epoch
      // gets the same order and its position still fits.
      if (setup.shuffle) order = shuffled_for_epoch(indices, *setup.shuffle, at.epoch);
      const PassHooks pass_hooks{hooks.trained, hooks.stop_requested,
                                 [&](const RunPosition& now) { return save_inside(setup, model, now, hooks); }};
      const PassEnd end = train_records(training, census, model, setup.shuffle ? &order : nullptr, at, pass_hooks);
      if (end != PassEnd::done) return {run_end_of(end), at};
      at.trained_whole = true;
    }
    ValidationTotals totals;
    const PassEnd validated = validate_records(setup, model, hooks.stop_requested, totals);
    if (validated == PassEnd::unreadable) return {RunEnd::validation_failed, at};
    if (validated == PassEnd::stopped) {
      // The validation pass is simply run again on resuming.
      const PassEnd saved = save_inside(setup, model, at, hooks);
      // A save that fails outranks the stop: interrupted promises that the model was saved.
      return {saved == PassEnd::done ? RunEnd::interrupted : run_end_of(saved), at};
    }
    RunPosition first_step;
    first_step.epoch = at.epoch;
    // The rate is taken before the plateau update below, so it is the one this epoch trained with.
    // In a resumed epoch the seconds cover only the part since resuming, while the position's
    // counts carry on.
    const EpochFigures figures{at.epoch,
                               at.trained,
                               at.loss_sum,
                               totals.evaluated,
                               totals.correct,
                               totals.loss_sum,
                               seconds_since(start_ms),
                               step_rate(training, first_step)};
    if (hooks.validated) hooks.validated(figures);
    if (setup.plateau.enabled) {
      plateau_after_epoch(setup.plateau, plateau, plateau_figure(setup.plateau, figures));
      training.plateau_scale = plateau.scale;
    }

    // A diverged model must never replace the last good checkpoint.
    if (!all_parameters_finite(model)) return {RunEnd::diverged, at};
    // The last possible epoch keeps its number, as adding 1 would not fit in 32 bits.
    const RunPosition next{static_cast<std::int32_t>(epoch < INT32_MAX ? epoch + 1 : epoch), 0, 0, 0.0, false};
    if (hooks.committing && !hooks.committing(figures, next)) return {RunEnd::hook_failed, at};
    if (setup.output_path != nullptr && !save_checkpoint(setup.output_path, model)) {
      return {RunEnd::checkpoint_failed, at};
    }
    if (hooks.saved) {
      // The model file is already replaced here, yet both exits return the finished epoch's
      // position, as it moves to the next one only below.
      const int verdict = hooks.saved(figures, next);
      if (verdict < 0) return {RunEnd::hook_failed, at};
      if (verdict > 0) return {RunEnd::stopped, at};
    }
    at = next;
  }
  // With 3 epochs a completed run ends at epoch 4, nothing trained.
  return {RunEnd::completed, at};
}
