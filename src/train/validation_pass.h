#pragma once

#include <cstdint>

#include "base/trainer_options.h"
#include "model/forward.h"
#include "model/model.h"

// Runs the forward pass on every valid validation-side record and counts the
// correct predictions. The records go through the network in batches, read
// ahead from the stream a batch at a time, each with the scores its own
// forward pass would give. 1 on success (also when nothing was evaluated), 0 when
// the file cannot be opened or its header is bad. Prints nothing. Above one
// thread, the batches go to a ForwardTeam of `threads` that computes one
// round of records while the next is read; the counts are the same on any
// thread count, and one thread starts no thread.
int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads = 1);
