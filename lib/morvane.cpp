// The embeddable inference library behind morvane.h: the core's model
// loader, its batched forward pass, and the training step's softmax and
// arg-max, so that every output is bit for bit what morvane-tool predict
// prints. A loaded model is only read; each call brings its own scratch.
#include "morvane.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "base/version.h"
#include "model/forward.h"
#include "model/forward_team.h"
#include "model/model.h"
#include "model/model_file.h"

static_assert(MORVANE_FEATURES == INPUT_SIZE && MORVANE_CLASSES == CLASS_COUNT);

struct morvane_model {
  ModelOwner owner;
};

namespace {

void set_error(char* error, std::size_t error_size, const std::string& reason) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason.c_str());
}

}  // namespace

extern "C" morvane_model* morvane_load(const char* path, char* error, std::size_t error_size) {
  set_error(error, error_size, "");
  if (path == nullptr) {
    set_error(error, error_size, "no model path given");
    return nullptr;
  }
  auto* model = new (std::nothrow) morvane_model;
  if (model == nullptr || !model_create(model->owner.model)) {
    delete model;
    set_error(
        error, error_size,
        "out of memory: the model needs " + std::to_string(PARAMETER_COUNT * sizeof(float)) + " bytes of parameters");
    return nullptr;
  }
  const ModelLoad load = load_model(path, model->owner.model);
  if (load.outcome != ModelLoadOutcome::loaded) {
    delete model;
    set_error(error, error_size, model_load_problem(path, load));
    return nullptr;
  }
  return model;
}

extern "C" const char* morvane_version() { return MORVANE_VERSION; }

extern "C" void morvane_free(morvane_model* model) { delete model; }

extern "C" int morvane_predict(const morvane_model* model, const float* features, std::size_t count, float* scores,
                               float* probabilities, std::int32_t* classes) {
  if (model == nullptr || (features == nullptr && count > 0)) return -1;
  if (count == 0) return 0;
  // The caller's thread alone: each call its own scratch, the model only read.
  ForwardTeam team(model->owner.model, 1, ForwardTeam::ReadAhead::no,
                   static_cast<int>(std::min<std::size_t>(count, FORWARD_BATCH)));
  if (!team.ready()) return -2;
  const auto record_features = [&](std::size_t record) { return features + record * INPUT_SIZE; };
  const auto done = [&](std::size_t record, const float* record_scores) {
    if (scores != nullptr) std::copy_n(record_scores, CLASS_COUNT, scores + record * CLASS_COUNT);
    if (probabilities != nullptr) {
      float record_probabilities[CLASS_COUNT];
      softmax_probabilities(record_scores, record_probabilities);
      std::copy_n(record_probabilities, CLASS_COUNT, probabilities + record * CLASS_COUNT);
    }
    if (classes != nullptr) classes[record] = predict_class(record_scores);
  };
  team.start(count, record_features, done);
  return 0;
}
