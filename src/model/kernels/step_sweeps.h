#pragma once
// The training step written once: the glue between the kernels (softmax,
// the output layer's gradient, the clamps) and the order of the sweeps.
// train_step.cpp (and forward.cpp, for the softmax and the loss) builds it
// for the architecture's baseline over any Kernels
// table; each kernel target's file builds it again with its own instruction
// set over its own table, so that the glue runs in the target's instructions
// and the kernels can be inlined into the step (Kernels::train_fused).
// Scalar float arithmetic is the same IEEE operation in every instruction
// set, and -ffp-contract=off keeps every product and sum rounded on its own,
// so each build gives the same bits. Everything here sits in an unnamed
// namespace, so each file keeps its own copy built with its own flags.
#include <algorithm>
#include <cstdint>

#include "model/kernels.h"
#include "model/kernels/exp_log.h"
#include "model/kernels/pending_update.h"
#include "model/model.h"

namespace {
namespace step_sweeps {

// Selects rather than branches, so that loops over units vectorise.
inline float clamp_unit(float value) {
  const float low = value < -1.0f ? -1.0f : value;
  return low > 1.0f ? 1.0f : low;  // NaN stays NaN
}

inline float hidden_gradient(float sum, float activation) {
  const float derivative = activation > 0.0f ? 1.0f : 0.0f;
  return clamp_unit(sum * derivative);
}

inline bool softmax_probabilities(const float* scores, float* probabilities) {
  float max_score = scores[0];
  for (int k = 1; k < CLASS_COUNT; ++k) {
    if (scores[k] > max_score) max_score = scores[k];
  }
  float exps[CLASS_COUNT];
  float sum = 0.0f;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    float d = scores[k] - max_score;
    if (d < -40.0f) d = -40.0f;
    if (d > 0.0f) d = 0.0f;
    exps[k] = exp_to_float(static_cast<double>(d));
    sum = sum + exps[k];
  }
  if (sum <= 0.0f) {  // ordered: a NaN sum goes on
    for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = 0.0f;
    return false;
  }
  for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = exps[k] / sum;
  return true;
}

inline float sample_loss(const float* probabilities, std::int32_t label) {
  float q = probabilities[label - 1];
  if (q < 1e-7f) q = 1e-7f;
  if (q > 1.0f) q = 1.0f;
  return -log_float(q);
}

inline bool output_gradient(const float* scores, std::int32_t label, float label_smoothing, float class_weight,
                            float* grad_out, float& loss) {
  float probabilities[CLASS_COUNT];
  if (!softmax_probabilities(scores, probabilities)) return false;
  const int y = label - 1;
  const float on_target = 1.0f - label_smoothing;
  const float off_target = label_smoothing / static_cast<float>(CLASS_COUNT - 1);
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const float target = k == y ? on_target : off_target;
    grad_out[k] = (probabilities[k] - target) * class_weight;
  }
  loss = sample_loss(probabilities, label);
  return true;
}

// hidden_gradient() over units [first, end) of `grad`, in place, four units
// side by side with selects instead of branches (a rectifier's derivative is
// a coin toss that the branch predictor loses). The compiler's vectoriser
// leaves such selects alone while float compares may trap, so the lanes are
// written with the compiler's vector types, which every target lowers to
// its own instructions: the same IEEE products and compares per lane, so the
// same bits as hidden_gradient().
inline void hidden_gradients(float* grad, const float* activation, int first, int end) {
  using Floats = float __attribute__((vector_size(16)));
  constexpr int LANES = 4;
  const Floats zero{}, one = zero + 1.0f, minus_one = zero - 1.0f;
  int i = first;
  for (; i + LANES <= end; i += LANES) {
    Floats sum, active;
    __builtin_memcpy(&sum, grad + i, sizeof sum);
    __builtin_memcpy(&active, activation + i, sizeof active);
    Floats value = sum * (active > zero ? one : zero);  // NaN activations: 0
    value = value < minus_one ? minus_one : value;
    value = value > one ? one : value;  // NaN stays NaN
    __builtin_memcpy(grad + i, &value, sizeof value);
  }
  for (; i < end; ++i) grad[i] = hidden_gradient(grad[i], activation[i]);
}

// grad_hidden2[j] for j in [first, end): unit j's sum over the seven
// classes, in class order, through w3, then hidden_gradient(). The loop over
// classes is the outer one, so that units sit side by side while each sum
// keeps its order.
inline void second_layer_gradients(TacticalModel& model, const float* grad_out, int first, int end) {
  float* __restrict sums = model.grad_hidden2;
  for (int j = first; j < end; ++j) sums[j] = 0.0f;
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const float g = grad_out[k];
    const float* __restrict row = model.w3 + k * W3_STRIDE;
    for (int j = first; j < end; ++j) sums[j] = sums[j] + g * row[j];
  }
  hidden_gradients(model.grad_hidden2, model.hidden2, first, end);
}

// The step after the first layer's forward pass, which left model.hidden1:
// the other layers' forward, the gradients, the updates of w3 and w2, and the
// first layer's gradient in model.grad_hidden1, ready for the w1 update.
// False when the step changes nothing (then w1 stays as it is too).
inline bool step_past_first_layer(const Kernels& kernels, TacticalModel& model, std::int32_t label, float learning_rate,
                                  float label_smoothing, float class_weight, float& loss) {
  float scores[CLASS_COUNT];
  float hidden2_sums[HIDDEN2_SIZE];  // lets the w2 sweep skip quiet rows it can prove finite
  kernels.dense_forward(model.w2, model.b2, model.hidden1, model.hidden2, hidden2_sums, HIDDEN2_SIZE, HIDDEN1_SIZE,
                        W2_STRIDE, true);
  kernels.dense_forward(model.w3, model.b3, model.hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE,
                        false);

  float grad_out[CLASS_COUNT];
  if (!output_gradient(scores, label, label_smoothing, class_weight, grad_out, loss)) return false;
  step_sweeps::second_layer_gradients(model, grad_out, 0, HIDDEN2_SIZE);

  // Every gradient comes from the parameters as the forward pass used them:
  // w3 was read above; the w2 sweep adds each row into the first layer's
  // per-unit sums (each sum still in increasing j) before it updates the row.
  kernels.update(model.w3, model.b3, grad_out, learning_rate, model.hidden2, CLASS_COUNT, HIDDEN2_SIZE, W3_STRIDE);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) model.grad_hidden1[i] = 0.0f;
  kernels.backward_update(model.w2, model.b2, model.grad_hidden2, learning_rate, model.hidden1, model.grad_hidden1,
                          HIDDEN2_SIZE, HIDDEN1_SIZE, W2_STRIDE, hidden2_sums);
  hidden_gradients(model.grad_hidden1, model.hidden1, 0, HIDDEN1_SIZE);
  return true;
}

// One step that takes the pending w1 update with its first-layer forward
// pass and leaves its own w1 update pending (train_sample_fused).
inline float train_fused(const Kernels& kernels, TacticalModel& model, PendingUpdate& pending, const float* features,
                         std::int32_t label, float learning_rate, float label_smoothing, float class_weight) {
  if (pending.pending) {
    kernels.update_forward(model.w1, model.b1, model.grad_hidden1, pending.learning_rate, pending.features, features,
                           model.hidden1, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE);
    pending.pending = false;
  } else {
    kernels.dense_forward(model.w1, model.b1, features, model.hidden1, nullptr, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE,
                          true);
  }
  float loss = 0.0f;
  if (!step_sweeps::step_past_first_layer(kernels, model, label, learning_rate, label_smoothing, class_weight, loss)) {
    return 0.0f;
  }
  std::copy(features, features + INPUT_SIZE, pending.features);
  pending.learning_rate = learning_rate;
  pending.pending = true;
  return loss;
}

}  // namespace step_sweeps
}  // namespace
