#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/trainer_options.h"
#include "data/dataset.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/run_setup.h"

// The weight of each class (element label - 1), from the census:
// valid_samples / (class count x 7), clamped to [0.25, 4]; 1 for an empty class.
void compute_class_weights(const DatasetCensus& census, float (&weights)[CLASS_COUNT]);

// What the caller of train_records adds to a pass; every hook may be empty.
struct PassHooks {
  // After every trained record; `pass_start_ms` is clock_milliseconds() at the start of the pass.
  std::function<void(const RunPosition& at, std::uint32_t pass_start_ms)> trained;
  // Polled after every step: true stops the pass after a save.
  std::function<bool()> stop_requested;
  // Saves the model inside the pass, where `at` says the pass would go on
  // (the pending update is in the model by then); done to go on.
  std::function<PassEnd(const RunPosition& at)> save;
};

// One training pass of the setup's input from `at` on: every valid record
// that is not held out, in file order, or in `order` (record indices) when
// it is not null. Every `checkpoint_every` trained records, and when a stop
// is asked for, the pending update is applied and the model saved through
// hooks.save. Leaves `at` where the pass ended: done when it reached the end
// having trained a record, failed when the file could not be read or
// nothing was trained, stopped after a save on request, or what save said.
PassEnd train_records(const RunSetup& setup, const DatasetCensus& census, TacticalModel& model,
                      const std::vector<std::uint64_t>* order, RunPosition& at, const PassHooks& hooks,
                      const Kernels* kernels = nullptr);

// The rate of the per-sample step about to train at `at` (one record, one
// step): the setup's schedule at that step of the run.
float step_rate(const RunSetup& setup, const RunPosition& at);

// The trainer's progress line after every 10,000 trained samples of a pass,
// as a PassHooks::trained hook.
std::function<void(const RunPosition& at, std::uint32_t pass_start_ms)> progress_lines(const DatasetCensus& census);

// Elapsed wall-clock milliseconds on a monotonic clock, as a wrapping 32-bit count.
std::uint32_t clock_milliseconds();

// Seconds since `start_ms`, a clock_milliseconds() reading.
inline double seconds_since(std::uint32_t start_ms) {
  return static_cast<double>(clock_milliseconds() - start_ms) / 1000.0;
}
