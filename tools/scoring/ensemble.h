#pragma once

// Several model files used as one (the K fold models of a cross-validation,
// or the seed models of a sweep): each record's probabilities are the mean
// of the models' softmax probabilities. For each class the models'
// probabilities are added in float in the order the models were given, then
// the sum is divided by their count, so the same models in the same order
// give the same bits. One model alone is read exactly as before: its scores'
// arg-max and its softmax.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

// The models in memory (one whole model each), and the list the forward
// pass takes.
struct LoadedModels {
  std::vector<std::unique_ptr<ModelOwner>> owners;
  std::vector<const TacticalModel*> models;
};

// Loads every model file in order; prints why the first unusable one cannot
// be used (naming it) and gives false.
bool load_models_reporting(std::string_view command, std::span<const char* const> paths, LoadedModels& loaded);

// `scores` holds CLASS_COUNT scores per model, model after model. False,
// with every probability 0, when the softmax of any model has no positive
// sum (the mean is of every model or of none).
bool mean_probabilities(std::span<const float> scores, float* probabilities);

// What the scores of one or more models (CLASS_COUNT each) say about a
// record, as one model.
struct Answer {
  std::int32_t predicted;  // 1 to 7
  bool has_probabilities;  // false: every probability is 0
  float probabilities[CLASS_COUNT];
};

// One model: the trainer's arg-max of its scores and its softmax. Several:
// the mean of their probabilities and its first greatest class.
Answer answer_of(std::span<const float> scores);
