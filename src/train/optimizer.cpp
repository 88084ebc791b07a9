/*
 * Sizes and allocates the optimizer's state, then advances it once per step. begin_update must run
 * exactly once for each step, since it moves the step count and beta powers that the bias
 * corrections come from.
 */
#include "train/optimizer.h"

int optimizer_state_slots(OptimizerKind kind) {
  switch (kind) {
    case OptimizerKind::sgd:
      return 0;
    case OptimizerKind::momentum:
    case OptimizerKind::nesterov:
      return 1;
    case OptimizerKind::adam:
    case OptimizerKind::adamw:
      return 2;
  }
  return 0;
}

bool optimizer_state_create(OptimizerState& state, OptimizerKind kind) {
  state = OptimizerState{};
  const int slots = optimizer_state_slots(kind);
  if (slots >= 1) state.first = zero_floats(BLOCK_FLOATS);
  if (slots >= 2) state.second = zero_floats(BLOCK_FLOATS);
  // One slot may have been had and the other not; the reset frees it, so a failure leaves nothing
  // half allocated.
  if ((slots >= 1 && !state.first) || (slots >= 2 && !state.second)) {
    state = OptimizerState{};
    return false;
  }
  return true;
}

UpdateConstants begin_update(const OptimizerSettings& settings, OptimizerState& state, int count, float rate) {
  ++state.steps;
  state.beta1_power = state.beta1_power * static_cast<double>(settings.beta1);
  state.beta2_power = state.beta2_power * static_cast<double>(settings.beta2);
  UpdateConstants c;
  c.kind = settings.kind;
  c.count = static_cast<float>(count);
  c.rate = rate;
  c.momentum = settings.momentum;
  c.weight_decay = settings.weight_decay;
  c.decoupled_decay = rate * settings.weight_decay;
  c.beta1 = settings.beta1;
  c.one_minus_beta1 = 1.0f - settings.beta1;
  c.beta2 = settings.beta2;
  c.one_minus_beta2 = 1.0f - settings.beta2;
  // Subtracted in double and narrowed last. At the first step with beta1 0.9 the power is 0.9 and
  // the correction about 0.1.
  c.correction1 = static_cast<float>(1.0 - state.beta1_power);
  c.correction2 = static_cast<float>(1.0 - state.beta2_power);
  c.epsilon = settings.epsilon;
  return c;
}
