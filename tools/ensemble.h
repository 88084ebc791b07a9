#pragma once

// Several models used as one (the K fold models of a sweep, or its seed
// models): the mean of their softmax probabilities. For each class the
// models' probabilities are added in the order the models were given, each
// add a float operation, and the sum is divided by the number of models, so
// the same models in the same order give the same bits.
#include <cstdint>
#include <span>

#include "model/forward.h"
#include "model/model.h"

// `scores` holds CLASS_COUNT scores per model, model after model. False, with
// every probability 0, when a model's softmax has no positive sum.
bool mean_probabilities(std::span<const float> scores, float* probabilities);
