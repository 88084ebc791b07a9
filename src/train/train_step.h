#pragma once

#include <cstdint>

#include "model/forward.h"
#include "model/kernels.h"
#include "model/kernels/pending_update.h"
#include "model/model.h"

// The output layer's gradient against label-smoothed targets, weighted by
// the class weight, and the sample's loss. False when the softmax sum is not
// positive (the step then changes nothing and reports a loss of 0).
bool output_gradient(const float* scores, std::int32_t label, float label_smoothing, float class_weight,
                     float* grad_out, float& loss);

// A back-propagated sum masked by the rectifier's derivative, clamped to [-1, 1].
float hidden_gradient(float sum, float activation);

// grad[i] = hidden_gradient(grad[i], activation[i]) for i in [first, end),
// side by side.
void hidden_gradients(float* grad, const float* activation, int first, int end);

// grad_hidden2[j] for j in [first, end): unit j's sum over the seven classes,
// in class order, through w3 as the forward pass used it.
void second_layer_gradients(TacticalModel& model, const float* grad_out, int first, int end);

// One stochastic-gradient step on one sample (label 1 to 7): forward pass,
// softmax against label-smoothed targets, class-weighted output gradient,
// clamped hidden gradients, and the update of every parameter. Returns the
// sample's cross-entropy loss against its hard label.
float train_sample(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                   float label_smoothing, float class_weight);

// The same on a chosen kernel target.
float train_sample_with(const Kernels& kernels, TacticalModel& model, const float* features, std::int32_t label,
                        float learning_rate, float label_smoothing, float class_weight);

// train_sample_with, except that the w1 update is left in `pending` (after
// the one already there is applied): the model is as train_sample_with
// leaves it once flush_update() has run. The step runs as the kernels'
// target builds it (Kernels::train_fused).
float train_sample_fused(const Kernels& kernels, TacticalModel& model, PendingUpdate& pending, const float* features,
                         std::int32_t label, float learning_rate, float label_smoothing, float class_weight);

// Applies the pending w1 update, if any: before anything else reads w1 or
// b1 (validation, a checkpoint, the end of a pass).
void flush_update(const Kernels& kernels, TacticalModel& model, PendingUpdate& pending);
