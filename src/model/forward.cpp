#include "model/forward.h"

void model_forward_keeping_sums(const Kernels& kernels, TacticalModel& model, const float* features, float* scores,
                                float* hidden2_sums) {
  kernels.dense_forward(model.w1, model.b1, features, model.hidden1, nullptr, HIDDEN1_SIZE, INPUT_SIZE, true);
  kernels.dense_forward(model.w2, model.b2, model.hidden1, model.hidden2, hidden2_sums, HIDDEN2_SIZE, HIDDEN1_SIZE,
                        true);
  kernels.dense_forward(model.w3, model.b3, model.hidden2, scores, nullptr, CLASS_COUNT, HIDDEN2_SIZE, false);
}

void model_forward_with(const Kernels& kernels, TacticalModel& model, const float* features, float* scores) {
  model_forward_keeping_sums(kernels, model, features, scores, nullptr);
}

void model_forward(TacticalModel& model, const float* features, float* scores) {
  model_forward_with(best_kernels(), model, features, scores);
}
