#pragma once

#include <cstdint>

#include "base/trainer_options.h"
#include "model/forward.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/thread_team.h"

// Runs the forward pass on every valid validation-side record and counts the
// correct predictions. The records go through the network in batches, read
// ahead from the stream a batch at a time, each with the scores its own
// forward pass would give. 1 on success (also when nothing was evaluated), 0 when
// the file cannot be opened or its header is bad. Prints nothing. Above one
// thread, each batch's layers are shared out by rows over a team of
// `threads`; the counts are the same on any thread count.
int run_validation_pass(const TrainerOptions& options, TacticalModel& model, std::uint64_t& correct,
                        std::uint64_t& evaluated, int threads = 1);

// model_forward_batch_with on a team: each layer's rows shared out among the
// members in whole groups (every output row computed as one thread computes
// it), a sync between layers; the output layer stays with member 0.
void model_forward_batch_on_team(ThreadTeam& team, const Kernels& kernels, const TacticalModel& model,
                                 ForwardBatch& batch, int count);
