#include "train/train_step.h"

#include "model/forward.h"
#include "train/exp_log.h"

namespace {

float clamp_unit(float value) {
  if (value < -1.0f) return -1.0f;
  if (value > 1.0f) return 1.0f;
  return value;  // NaN stays NaN
}

}  // namespace

float hidden_gradient(float sum, float activation) {
  const float derivative = activation > 0.0f ? 1.0f : 0.0f;
  return clamp_unit(sum * derivative);
}

bool softmax_probabilities(const float* scores, float* probabilities) {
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

float sample_loss(const float* probabilities, std::int32_t label) {
  float q = probabilities[label - 1];
  if (q < 1e-7f) q = 1e-7f;
  if (q > 1.0f) q = 1.0f;
  return -log_float(q);
}

bool output_gradient(const float* scores, std::int32_t label, float label_smoothing, float class_weight,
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

void second_layer_gradients(TacticalModel& model, const float* grad_out, int first, int end) {
  for (int j = first; j < end; ++j) {
    float a = 0.0f;
    for (int k = 0; k < CLASS_COUNT; ++k) a = a + grad_out[k] * model.w3[k * HIDDEN2_SIZE + j];
    model.grad_hidden2[j] = hidden_gradient(a, model.hidden2[j]);
  }
}

float train_sample_with(const Kernels& kernels, TacticalModel& model, const float* features, std::int32_t label,
                        float learning_rate, float label_smoothing, float class_weight) {
  float scores[CLASS_COUNT];
  float hidden2_sums[HIDDEN2_SIZE];  // lets the w2 sweep skip quiet rows it can prove finite
  model_forward_keeping_sums(kernels, model, features, scores, hidden2_sums);

  float grad_out[CLASS_COUNT];
  float loss = 0.0f;
  if (!output_gradient(scores, label, label_smoothing, class_weight, grad_out, loss)) return 0.0f;
  second_layer_gradients(model, grad_out, 0, HIDDEN2_SIZE);

  // Every gradient comes from the parameters as the forward pass used them:
  // w3 was read above; the w2 sweep adds each row into the first layer's
  // per-unit sums (each sum still in increasing j) before it updates the row.
  kernels.update(model.w3, model.b3, grad_out, learning_rate, model.hidden2, CLASS_COUNT, HIDDEN2_SIZE);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) model.grad_hidden1[i] = 0.0f;
  kernels.backward_update(model.w2, model.b2, model.grad_hidden2, learning_rate, model.hidden1, model.grad_hidden1,
                          HIDDEN2_SIZE, HIDDEN1_SIZE, HIDDEN1_SIZE, hidden2_sums);
  for (int i = 0; i < HIDDEN1_SIZE; ++i) {
    model.grad_hidden1[i] = hidden_gradient(model.grad_hidden1[i], model.hidden1[i]);
  }
  kernels.update(model.w1, model.b1, model.grad_hidden1, learning_rate, features, HIDDEN1_SIZE, INPUT_SIZE);
  return loss;
}

float train_sample(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
                   float label_smoothing, float class_weight) {
  return train_sample_with(best_kernels(), model, features, label, learning_rate, label_smoothing, class_weight);
}
