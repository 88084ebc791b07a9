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

#include "base/trainer_options.h"
#include "data/dataset.h"
#include "model/model.h"

// The records held out for validation: those whose index leaves `remainder`
// when divided by `interval`; none when the interval is 0. The trainer's
// split is {VALIDATION_INTERVAL, 0}.
struct HoldOut {
  std::uint64_t interval = VALIDATION_INTERVAL;
  std::uint64_t remainder = 0;
};

inline bool is_held_out(std::uint64_t index, const HoldOut& hold_out) {
  return hold_out.interval != 0 && index % hold_out.interval == hold_out.remainder;
}

// What a run trains on, and how.
struct RunSetup {
  const char* input_path = nullptr;
  const char* output_path = nullptr;
  std::int32_t epoch_count = 10;
  float learning_rate = 5e-5f;
  float label_smoothing = 0.05f;
  std::uint64_t sample_limit = 0;  // records read per pass of the input; 0 = all
  HoldOut hold_out;                // of the input
  // Validates on every valid record of this file instead of the input's
  // hold-out (which is then none).
  const char* validation_path = nullptr;
  // Each epoch visits the training records in a permutation of its own,
  // drawn from this seed and the epoch number; none: in file order.
  std::optional<std::uint64_t> shuffle;
  std::uint64_t checkpoint_every = 0;  // trained records between checkpoints inside an epoch; 0 = none
  int threads = 1;
};

// The trainer's own run: its options, the trainer's split, file order.
RunSetup setup_from_options(const TrainerOptions& options, int threads);

// Where a run stands; a resumed run starts from the one its state recorded.
struct RunPosition {
  std::int32_t epoch = 1;       // the epoch under way, from 1
  std::uint64_t next = 0;       // where its training pass goes on: a record index, or a place in the permutation
  std::uint64_t trained = 0;    // records trained so far in this epoch
  double loss_sum = 0.0;        // their losses
  bool trained_whole = false;   // the training pass is over; the validation pass comes next
};

// One finished epoch. `seconds` is the only figure that depends on the clock.
struct EpochFigures {
  std::int32_t epoch = 0;
  std::uint64_t trained = 0;
  double loss_sum = 0.0;
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double validation_loss_sum = 0.0;  // cross-entropy of the true class, without smoothing or class weights
  double seconds = 0.0;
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
  // After the model was saved inside an epoch (a checkpoint, or a stop);
  // `at` is where the run goes on. False: the run fails (hook_failed).
  std::function<bool(const RunPosition& at)> saved_inside;
  // After an epoch's validation, before its save.
  std::function<void(const EpochFigures& figures)> validated;
  // After an epoch's save, with where the run would go on: 0 goes on, 1
  // stops the run (RunEnd::stopped), -1 fails it (hook_failed).
  std::function<int(const EpochFigures& figures, const RunPosition& next)> saved;
};

// Runs the epochs from `start` to the setup's epoch count on `model` (which
// holds the starting weights), with class weights from `census`.
RunResult run_training(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                       const RunPosition& start, const RunHooks& hooks);

// The census of the input under the setup's hold-out and sample limit
// (nothing held out with a validation file); prints nothing.
DatasetOpenOutcome count_run_records(const RunSetup& setup, DatasetCensus& census, int& error_number);

// The indices of the input's training records (valid, not held out, within
// the sample limit), in file order. False when the file cannot be read.
bool training_record_indices(const RunSetup& setup, std::vector<std::uint64_t>& indices);

// A permutation of `items` drawn from `seed` and `epoch` alone.
std::vector<std::uint64_t> shuffled_for_epoch(std::span<const std::uint64_t> items, std::uint64_t seed,
                                              std::int32_t epoch);
