#pragma once

// The mini-batch step in plain loops, in the literal order of every sum:
// the yardstick the fast step (batch_step.h) is tested against, bit for bit.
#include "model/model.h"
#include "train/batch_records.h"
#include "train/optimizer.h"

// One step on the batch: every record forwarded with the parameters as they
// are, its gradient as the per-sample step forms it (class weight, label
// smoothing, the rectifiers' masks and the hidden clamps; a record whose
// softmax sum is not positive gives none), then one update of every
// parameter from the gradients summed over the records (update_parameter).
// Each parameter's sum starts at +0 and adds, for the records in batch
// order, the receiving unit's gradient times the sending unit's activation
// (the input feature for w1), leaving out the records whose gradient at the
// receiving unit is zero; a bias adds the gradients alone. losses[n]
// receives record n's loss (0 for a record that gives no gradient).
void train_batch_reference(TacticalModel& model, OptimizerState& state, const OptimizerSettings& settings,
                           const BatchRecords& batch, float rate, float label_smoothing, float* losses);
