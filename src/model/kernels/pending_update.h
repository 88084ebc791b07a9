#pragma once

#include "base/sizes.h"

// The first layer's update a step leaves for the next step, whose
// first-layer forward pass takes it in the same sweep of w1
// (Kernels::update_forward). The gradient stays in model.grad_hidden1.
struct PendingUpdate {
  bool pending = false;
  float learning_rate = 0.0f;
  alignas(64) float features[INPUT_SIZE];  // on a line of its own, as the rows it is swept against
};
