/*
 * Loads a list of models and reads their scores for a record as one answer. answer_of takes
 * CLASS_COUNT scores per model and tells one model from several by their number alone, leaving
 * several to mean_probabilities.
 */
#include "scoring/ensemble.h"

#include "io/input_files.h"
#include "model/forward.h"

bool load_models_reporting(std::string_view command, std::span<const char* const> paths, LoadedModels& loaded) {
  for (const char* path : paths) {
    loaded.owners.push_back(std::make_unique<ModelOwner>());
    if (!load_model_reporting(command, path, *loaded.owners.back())) return false;
    // The pointer stays good as `owners` grows, because each ModelOwner has its own heap
    // allocation; it lasts only as long as `owners` does.
    loaded.models.push_back(&loaded.owners.back()->model);
  }
  return true;
}

bool mean_probabilities(std::span<const float> scores, float* probabilities) {
  const std::size_t models = scores.size() / CLASS_COUNT;
  for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = 0.0f;
  bool usable = models > 0;
  for (std::size_t m = 0; m < models && usable; ++m) {
    float one[CLASS_COUNT];
    usable = softmax_probabilities(scores.data() + m * CLASS_COUNT, one);
    for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] += one[k];
  }
  if (!usable) {
    // Clears the sums of the models already added, so no partial mean gets out.
    for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] = 0.0f;
    return false;
  }
  const auto count = static_cast<float>(models);
  for (int k = 0; k < CLASS_COUNT; ++k) probabilities[k] /= count;
  return true;
}

Answer answer_of(std::span<const float> scores) {
  Answer answer;
  if (scores.size() == CLASS_COUNT) {
    answer.predicted = predict_class(scores.data());
    answer.has_probabilities = softmax_probabilities(scores.data(), answer.probabilities);
  } else {
    answer.has_probabilities = mean_probabilities(scores, answer.probabilities);
    // Runs even when the mean failed, then over all zeros, so has_probabilities tells whether the
    // class rests on anything.
    answer.predicted = predict_class(answer.probabilities);
  }
  return answer;
}
