#pragma once

#include "model/kernels.h"
#include "model/model.h"

// Maps one sample's features to the seven raw class scores (score k belongs
// to class label k + 1) and leaves both hidden layers' rectified activations
// in model.hidden1 and model.hidden2. Changes no parameter.
void model_forward(TacticalModel& model, const float* features, float* scores);

// The same on a chosen kernel target.
void model_forward_with(const Kernels& kernels, TacticalModel& model, const float* features, float* scores);

// The same, also keeping the second hidden layer's sums before the rectifier
// (HIDDEN2_SIZE floats): the training step hands them to the backward sweep,
// where a finite sum proves a row of w2 finite.
void model_forward_keeping_sums(const Kernels& kernels, TacticalModel& model, const float* features, float* scores,
                                float* hidden2_sums);
