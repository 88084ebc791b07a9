#pragma once

// A run of epochs on records held in memory, its model kept in memory: the
// run of morvane-tool train (the same passes, schedule, best epoch and
// early stopping, so the same model bytes) for a caller that has its data
// as arrays and wants the model back, with no file read or written.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "model/model.h"
#include "train/monitor.h"
#include "train/run_setup.h"
#include "train/schedule.h"
#include "train/training_run.h"

struct MemoryRun {
  // input_records (and validation_records, else the input's hold_out) set,
  // no paths; steps_per_epoch, schedule and optimizer_state are the run's own.
  RunSetup setup;
  SchedulePlan schedule;
  std::uint32_t seed = BOOTSTRAP_SEED;  // the bootstrap weights' seed
  Monitor monitor = Monitor::loss;
  std::optional<std::uint64_t> patience;  // epochs without a better figure before stopping
  bool keep_best = false;                 // end with the best epoch's model rather than the last
};

enum class MemoryRunEnd {
  completed,      // every epoch trained
  early_stop,     // patience ran out
  stopped,        // the caller asked to stop (after an epoch, or inside one)
  no_records,     // no valid record to train on
  out_of_memory,  // the optimizer's state could not be had
  diverged,       // the parameters are not finite: the model is of no use
  failed,         // the step could not be set up
};

struct MemoryRunResult {
  MemoryRunEnd end = MemoryRunEnd::completed;
  std::vector<EpochEntry> epochs;
  std::optional<BestEpoch> best;
};

struct MemoryRunHooks {
  // After each epoch's validation: false stops the run after it.
  std::function<bool(const EpochEntry& entry)> epoch;
  // Polled between steps; true stops the run where it stands.
  std::function<bool()> stop_requested;
};

// Trains `model` (created by the caller, with its bootstrap weights) as the
// run says; on keep_best with a best epoch the model ends as that epoch's.
MemoryRunResult run_in_memory(const MemoryRun& run, TacticalModel& model, const MemoryRunHooks& hooks);
