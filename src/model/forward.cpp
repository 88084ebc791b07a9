#include "model/forward.h"

void model_forward_with(const Kernels& kernels, TacticalModel& model, const float* features, float* scores) {
  kernels.dense_forward(model.w1, model.b1, features, model.hidden1, HIDDEN1_SIZE, INPUT_SIZE, true);
  kernels.dense_forward(model.w2, model.b2, model.hidden1, model.hidden2, HIDDEN2_SIZE, HIDDEN1_SIZE, true);
  kernels.dense_forward(model.w3, model.b3, model.hidden2, scores, CLASS_COUNT, HIDDEN2_SIZE, false);
}

void model_forward(TacticalModel& model, const float* features, float* scores) {
  model_forward_with(best_kernels(), model, features, scores);
}
