#pragma once

// The optimizers of the mini-batch step: their settings and their state
// beside the model; the arithmetic of one parameter's update is
// model/kernels/parameter_update.h.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/kernels/parameter_update.h"
#include "model/model.h"

struct OptimizerSettings {
  OptimizerKind kind = OptimizerKind::sgd;
  float momentum = 0.9f;      // momentum and nesterov
  float beta1 = 0.9f;         // adam and adamw
  float beta2 = 0.999f;       // adam and adamw
  float epsilon = 1e-8f;      // adam and adamw
  float weight_decay = 0.0f;  // L2 on the gradient; adamw: decoupled, on the parameter
};

// How many state floats per parameter the optimizer keeps (0, 1 or 2).
int optimizer_state_slots(OptimizerKind kind);

// What the optimizer keeps from step to step: per parameter, laid out as the
// model's block (BLOCK_FLOATS floats, padding included and left at 0), the
// velocity or Adam's first moment in `first` and Adam's second moment in
// `second`; and the steps taken, with beta1^t and beta2^t in double, each
// the one before times the beta widened to double (never a library pow).
struct OptimizerState {
  LineFloats first;  // from zero_lines: huge pages, swept every step
  LineFloats second;
  std::uint64_t steps = 0;
  double beta1_power = 1.0;
  double beta2_power = 1.0;
};

// Allocates the state the optimizer needs, zero-filled; false when an
// allocation fails (the state is then empty).
bool optimizer_state_create(OptimizerState& state, OptimizerKind kind);

// Advances the state's step count and beta powers and returns the figures
// of this step (batch of `count` records, at `rate`).
UpdateConstants begin_update(const OptimizerSettings& settings, OptimizerState& state, int count, float rate);
