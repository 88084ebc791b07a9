#pragma once

#include <cstdint>
#include <functional>

#include "base/trainer_options.h"
#include "model/forward.h"
#include "model/model.h"
#include "train/run_setup.h"

// Runs the forward pass on every valid validation-side record and counts the
// correct predictions. The records go through the network in batches, read
// ahead from the stream a batch at a time, each with the scores its own
// forward pass would give. 1 on success (also when nothing was evaluated), 0 when
// the file cannot be opened or its header is bad. Prints nothing. Above one
// thread, the batches go to a ForwardTeam of `threads` that computes the
// rounds of records queued while the next is read; the counts are the same on any
// thread count, and one thread starts no thread.
int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads = 1);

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
