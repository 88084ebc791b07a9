// The embeddable inference library behind morvane.h: the core's model
// loader, its batched forward pass, and the training step's softmax and
// arg-max, so that every output is bit for bit what morvane-tool predict
// prints. A loaded model is only read; each call brings its own scratch: a
// few records on the caller's stack, more in a batch allocated per call.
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
  const auto take = [&](std::size_t record, const float* record_scores) {
    if (scores != nullptr) std::copy_n(record_scores, CLASS_COUNT, scores + record * CLASS_COUNT);
    if (probabilities != nullptr) {
      float record_probabilities[CLASS_COUNT];
      softmax_probabilities(record_scores, record_probabilities);
      std::copy_n(record_probabilities, CLASS_COUNT, probabilities + record * CLASS_COUNT);
    }
    if (classes != nullptr) classes[record] = predict_class(record_scores);
  };
  if (count <= RECORD_PATH_LIMIT) {
    // A few records, each a matrix-vector pass on this thread's stack: no
    // team, no allocation, the same bits as a batch.
    const Kernels& kernels = best_kernels();
    RecordScratch scratch;
    for (std::size_t record = 0; record < count; ++record) {
      float record_scores[CLASS_COUNT];
      model_forward_record(kernels, model->owner.model, features + record * INPUT_SIZE, record_scores, scratch);
      take(record, record_scores);
    }
    return 0;
  }
  // The caller's thread alone: each call its own scratch, the model only read.
  ForwardTeam team(model->owner.model, 1, ForwardTeam::ReadAhead::no,
                   static_cast<int>(std::min<std::size_t>(count, FORWARD_BATCH)));
  if (!team.ready()) return -2;
  const auto record_features = [&](std::size_t record) { return features + record * INPUT_SIZE; };
  team.start(count, record_features, take);
  return 0;
}
