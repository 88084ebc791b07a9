#pragma once

#include <cstdint>
#include <functional>

#include "base/trainer_options.h"
#include "model/forward.h"
#include "model/model.h"
#include "train/run_setup.h"

// What a validation pass counts. The loss is the cross-entropy of the true
// class (no smoothing, no class weight), summed in record order.
struct ValidationTotals {
  std::uint64_t evaluated = 0;
  std::uint64_t correct = 0;
  double loss_sum = 0.0;
};

// The validation pass of a run: every valid record of the setup's
// validation file, or else the input's held-out records, through the
// forward pass in batches (on a team of the setup's threads), counted and
// their losses summed. done (also with nothing to evaluate; the file is not
// opened when nothing is held out), unreadable, or stopped when
// stop_requested (polled after every round of batches) said so.
PassEnd validate_records(const RunSetup& setup, TacticalModel& model, const std::function<bool()>& stop_requested,
                         ValidationTotals& totals);
