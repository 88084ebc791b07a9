#pragma once

// One training pass and one validation pass as the trainer's road runs them
// (train_records and validate_records over the run's setup), for the tests
// that look at one pass's figures: 1 when the pass went through, else 0.
#include <cstdint>

#include "base/trainer_options.h"
#include "data/dataset.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/run_setup.h"
#include "train/training_pass.h"
#include "train/validation_pass.h"

namespace fixtures {

inline int train_pass(const TrainerOptions& options, const DatasetCensus& census, TacticalModel& model,
                      std::int32_t epoch, std::uint64_t& trained, double& loss_sum, int threads = 1,
                      const Kernels* kernels = nullptr) {
  RunPosition at;
  at.epoch = epoch;
  const PassEnd end = train_records(setup_from_options(options, threads), census, model, nullptr, at, {}, kernels);
  if (end == PassEnd::unreadable) return 0;
  trained = at.trained;
  loss_sum = at.loss_sum;
  return end == PassEnd::done ? 1 : 0;
}

inline int validate_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                         std::uint64_t& evaluated, int threads = 1) {
  ValidationTotals totals;
  const PassEnd end = validate_records(setup_from_options(options, threads), model, nullptr, totals);
  correct = totals.correct;
  evaluated = totals.evaluated;
  return end == PassEnd::done ? 1 : 0;
}

}  // namespace fixtures
