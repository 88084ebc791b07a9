/*
 * Trains the network on one sample at a time, either as a complete step or with the w1 update held
 * back. The complete step runs the first-layer forward pass, leaves everything between to
 * step_sweeps, and ends with the w1 update, which needs the gradients left in model.grad_hidden1.
 * The fused step keeps that update in a PendingUpdate, which flush_update applies when the weights
 * are about to be read.
 */
#include "train/train_step.h"

#include "model/kernels/step_sweeps.h"

float hidden_gradient(float sum, float activation) { return step_sweeps::hidden_gradient(sum, activation); }

void hidden_gradients(float* grad, const float* activation, int first, int end) {
  step_sweeps::hidden_gradients(grad, activation, first, end);
}

bool output_gradient(const float* scores, std::int32_t label, float label_smoothing, float class_weight,
                     float* grad_out, float& loss) {
  return step_sweeps::output_gradient(scores, label, label_smoothing, class_weight, grad_out, loss);
}

void second_layer_gradients(TacticalModel& model, const float* grad_out, int first, int end) {
  step_sweeps::second_layer_gradients(model, grad_out, first, end);
}

float train_sample_with(const Kernels& kernels, TacticalModel& model, const float* features, std::int32_t label,
                        float learning_rate, float label_smoothing, float class_weight) {
  kernels.dense_forward(model.w1, model.b1, features, model.hidden1, nullptr, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE,
                        true);
  float loss = 0.0f;
  // False returns before the update below, so w1 and b1 stay as they were.
  if (!step_sweeps::step_past_first_layer(kernels, model, label, learning_rate, label_smoothing, class_weight, loss)) {
    return 0.0f;
  }
  kernels.update(model.w1, model.b1, model.grad_hidden1, learning_rate, features, HIDDEN1_SIZE, INPUT_SIZE, W1_STRIDE);
  return loss;
}

float train_sample_fused(const Kernels& kernels, TacticalModel& model, PendingUpdate& pending, const float* features,
                         std::int32_t label, float learning_rate, float label_smoothing, float class_weight) {
  return kernels.train_fused(model, pending, features, label, learning_rate, label_smoothing, class_weight);
}

void flush_update(const Kernels& kernels, TacticalModel& model, PendingUpdate& pending) {
  // The flag is cleared after the update, so flushing twice never applies it twice.
  if (!pending.pending) return;
  // The gradient comes from model.grad_hidden1, not from the pending record, so nothing may
  // overwrite it between the step and this call.
  kernels.update(model.w1, model.b1, model.grad_hidden1, pending.learning_rate, pending.features, HIDDEN1_SIZE,
                 INPUT_SIZE, W1_STRIDE);
  pending.pending = false;
}

float train_sample(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                   float label_smoothing, float class_weight) {
  return train_sample_with(best_kernels(), model, features, label, learning_rate, label_smoothing, class_weight);
}
