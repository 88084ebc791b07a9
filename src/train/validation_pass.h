#pragma once

#include <cstdint>

#include "cli/options.h"
#include "model/forward.h"
#include "model/model.h"

// The predicted class label (1 to 7): the first strictly greatest score, so
// ties go to the lowest class and a NaN score is never chosen over class 1's.
std::int32_t predict_class(const float* scores);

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
