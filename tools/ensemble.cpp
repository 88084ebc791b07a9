/*
 * Averages the models' class probabilities, and clears the partial sums when no usable mean
 * exists, also for empty `scores`.
 */
#include "ensemble.h"

bool mean_probabilities(std::span<const float> scores, float* probabilities) {
  const std::size_t models = scores.size() / CLASS_COUNT;
  for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = 0.0f;
  bool usable = models > 0;
  for (std::size_t m = 0; m < models; ++m) {
    float one[CLASS_COUNT];
    // The call stands before `&& usable`, so it still runs after an earlier model failed.
    usable = softmax_probabilities(scores.data() + m * CLASS_COUNT, one) && usable;
    for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] += one[k];
  }
  if (!usable) {
    for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = 0.0f;
    return false;
  }
  for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] /= static_cast<float>(models);
  return true;
}
