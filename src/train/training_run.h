#pragma once

// The run of a training: epoch after epoch, a training pass and a validation
// pass, then a checkpoint of the model; also inside an epoch every so many
// trained records, and when the caller asks the run to stop. Both front ends
// drive it: morvane-train with its fixed console, morvane-tool train with
// its own, each through the hooks below.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/dataset.h"
#include "model/model.h"
#include "train/run_setup.h"

// One finished epoch. `seconds` is the only figure that depends on the clock.
struct EpochFigures {
  std::int32_t epoch = 0;
  std::uint64_t trained = 0;
  double loss_sum = 0.0;
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double validation_loss_sum = 0.0;  // cross-entropy of the true class, without smoothing or class weights
  double seconds = 0.0;
  float learning_rate = 0.0f;  // the rate of the epoch's first step
};

enum class RunEnd {
  completed,          // every epoch trained, validated and saved
  stopped,            // the epoch hook asked to stop (after that epoch's save)
  interrupted,        // stop_requested: the model was saved inside the epoch
  training_failed,    // the input could not be read, or nothing was trained
  validation_failed,  // the validation file could not be read
  diverged,           // the parameters are not finite; the model file was not replaced
  checkpoint_failed,  // a save failed (after "Unable to create" when the open failed)
  hook_failed,        // a hook reported a failure of its own, already printed
};

struct RunResult {
  RunEnd end = RunEnd::completed;
  RunPosition at;  // where the run stopped: the epoch of a failure, the place of an interruption
};

// What the front ends add; every hook may be empty.
struct RunHooks {
  // After every trained record; `pass_start_ms` is clock_milliseconds() at the start of the pass.
  std::function<void(const RunPosition& at, std::uint32_t pass_start_ms)> trained;
  // Polled after every training step and every batch of the validation pass.
  std::function<bool()> stop_requested;
  // Just before the model is saved inside an epoch, with where the run
  // will go on: what must be on disk before the model is replaced. False:
  // the run fails (hook_failed) and the model file is not replaced.
  std::function<bool(const RunPosition& at)> committing_inside;
  // After the model was saved inside an epoch (a checkpoint, or a stop);
  // `at` is where the run goes on. False: the run fails (hook_failed).
  std::function<bool(const RunPosition& at)> saved_inside;
  // After an epoch's validation, before its save.
  std::function<void(const EpochFigures& figures)> validated;
  // After an epoch's validation, just before its save, with where the run
  // would go on. False: the run fails (hook_failed), the model file as it was.
  std::function<bool(const EpochFigures& figures, const RunPosition& next)> committing;
  // After an epoch's save, with where the run would go on: 0 goes on, 1
  // stops the run (RunEnd::stopped), -1 fails it (hook_failed).
  std::function<int(const EpochFigures& figures, const RunPosition& next)> saved;
};

// Runs the epochs from `start` to the setup's epoch count on `model` (which
// holds the starting weights), with class weights from `census`.
RunResult run_training(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                       const RunPosition& start, const RunHooks& hooks);

// The figure a plateau rule watches after an epoch: the share of correct
// validation records, or the mean validation loss; NaN with no validation.
double plateau_figure(const PlateauRule& rule, const EpochFigures& figures);

// The census of the input under the setup's hold-out and sample limit
// (nothing held out with a validation file); prints nothing.
DatasetOpenOutcome count_run_records(const RunSetup& setup, DatasetCensus& census, int& error_number);

// The indices of the input's training records (valid, not held out, within
// the sample limit), in file order. False when the file cannot be read.
bool training_record_indices(const RunSetup& setup, std::vector<std::uint64_t>& indices);

// A permutation of `items` drawn from `seed` and `epoch` alone.
std::vector<std::uint64_t> shuffled_for_epoch(std::span<const std::uint64_t> items, std::uint64_t seed,
                                              std::int32_t epoch);
