#pragma once

// What a training run trains on and how, and where it stands: the records
// that the passes and the run share with both front ends.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/trainer_options.h"
#include "data/record_source.h"
#include "train/optimizer.h"
#include "train/schedule.h"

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

struct RunSetup {
  const char* input_path = nullptr;
  // The model is saved here after every epoch (and inside one); none: the
  // run keeps it in memory only, and saves nothing.
  const char* output_path = nullptr;
  // Records in memory to train on in place of the file at input_path.
  const MemoryRecords* input_records = nullptr;
  std::int32_t epoch_count = 10;
  float learning_rate = 5e-5f;  // the base rate that `schedule` scales step by step
  // Step s (from 0, over the whole run) trains at
  // scheduled_rate(schedule, learning_rate, s, plateau_scale), where a step
  // of epoch e is (e - 1) x steps_per_epoch + the steps before it in its
  // epoch. The default, constant with no warm-up, is learning_rate itself.
  LearningRateSchedule schedule;
  std::uint64_t steps_per_epoch = 0;
  double plateau_scale = 1.0;
  // Reduce-on-plateau: after each epoch's validation the run feeds the
  // monitored figure (accuracy when the rule's higher_is_better, else the
  // mean validation loss) to the rule, starting from `plateau_state` (the
  // state after the epochs before the run's first), and trains on at the
  // scale it leaves in plateau_scale.
  PlateauRule plateau;
  PlateauState plateau_state;
  // Records per step and the optimizer that takes each step. A batch of one
  // with plain SGD and no weight decay is the per-sample step; anything
  // else is the mini-batch step (train/batch_step.h), whose optimizer state
  // the caller keeps in `optimizer_state` for the whole run (and across a
  // stop and resume). A step of the mini-batch kind is one batch: the last
  // batch of a pass may be short; steps_per_epoch then counts batches.
  int batch_size = 1;
  OptimizerSettings optimizer;
  OptimizerState* optimizer_state = nullptr;
  float label_smoothing = 0.05f;
  std::uint64_t sample_limit = 0;  // records read per pass of the input; 0 = all
  HoldOut hold_out;                // of the input
  // Validates on every valid record of this file instead of the input's
  // hold-out (which is then none).
  const char* validation_path = nullptr;
  // The same from records in memory, in place of validation_path.
  const MemoryRecords* validation_records = nullptr;
  // Each epoch visits the training records in a permutation of its own,
  // drawn from this seed and the epoch number; none: in file order.
  std::optional<std::uint64_t> shuffle;
  std::uint64_t checkpoint_every = 0;  // trained records between checkpoints inside an epoch; 0 = none
  int threads = 1;
};

// True when the setup validates on data of its own rather than a hold-out of its input.
inline bool has_validation_data(const RunSetup& setup) {
  return setup.validation_path != nullptr || setup.validation_records != nullptr;
}

// True when the setup's steps are mini-batch steps (see batch_size).
inline bool uses_batch_step(const RunSetup& setup) {
  return setup.batch_size > 1 || setup.optimizer.kind != OptimizerKind::sgd || setup.optimizer.weight_decay != 0.0f;
}

// The steps of an epoch of `records` training records: one a record, or one
// a batch (the last one short).
inline std::uint64_t steps_per_epoch(const RunSetup& setup, std::uint64_t records) {
  if (!uses_batch_step(setup) || setup.batch_size <= 1) return records;
  const auto batch = static_cast<std::uint64_t>(setup.batch_size);
  return (records + batch - 1) / batch;
}

// The trainer's own run: its options, its split, file order.
RunSetup setup_from_options(const TrainerOptions& options, int threads);

// Where a run stands; a resumed run starts from the one its state recorded.
struct RunPosition {
  std::int32_t epoch = 1;      // the epoch under way, from 1
  std::uint64_t next = 0;      // where its training pass goes on: a record index, or a place in the permutation
  std::uint64_t trained = 0;   // records trained so far in this epoch
  double loss_sum = 0.0;       // their losses
  bool trained_whole = false;  // the training pass is over; the validation pass comes next
};

// How a pass ended: done; unreadable (the file did not open, or its header
// is bad); failed (a training pass that trained nothing); stopped on request
// after a save; or how that save failed.
enum class PassEnd { done, unreadable, failed, stopped, diverged, checkpoint_failed, hook_failed };
