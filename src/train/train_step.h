#pragma once

#include <cstdint>

#include "model/kernels.h"
#include "model/model.h"

// One stochastic-gradient step on one sample (label 1 to 7): forward pass,
// softmax against label-smoothed targets, class-weighted output gradient,
// clamped hidden gradients, and the update of every parameter. Returns the
// sample's cross-entropy loss against its hard label.
float train_sample(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                   float label_smoothing, float class_weight);

// The same on a chosen kernel target.
float train_sample_with(const Kernels& kernels, TacticalModel& model, const float* features, std::int32_t label,
                        float learning_rate, float label_smoothing, float class_weight);
