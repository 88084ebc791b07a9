// The embeddable inference library behind morvane.h: the core's model
// loader, its batched forward pass, and the training step's softmax and
// arg-max, so that every output is bit for bit what morvane-tool predict
// prints. A loaded model is only read; each call brings its own scratch.
#include "morvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Why the file at `path` is not a model file that the loader adopts, read
// from its header and size; empty when it looks whole.
std::string header_problem(const char* path) {
  const std::string named = std::string("'").append(path).append("'");
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open model " + named + ": " + std::strerror(errno);
  struct stat status;
  ModelFileHeader header;
  std::string problem;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = named + " is not a regular file";
  } else if (::read(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
             header.magic != MODEL_FILE_MAGIC) {
    problem = named + " is not a model file";
  } else if (!is_valid_model_file_header(header)) {
    problem = named + " is a model file of another version or shape";
  } else if (static_cast<std::uint64_t>(status.st_size) < MODEL_FILE_BYTES) {
    problem = named + " is cut short: " + std::to_string(status.st_size) + " bytes, a model file holds " +
              std::to_string(MODEL_FILE_BYTES);
  }
  ::close(fd);
  return problem;
}

}  // namespace

extern "C" morvane_model* morvane_load(const char* path, char* error, std::size_t error_size) {
  set_error(error, error_size, "");
  if (path == nullptr) {
    set_error(error, error_size, "no model path given");
    return nullptr;
  }
  if (const std::string problem = header_problem(path); !problem.empty()) {
    set_error(error, error_size, problem);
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
  errno = 0;
  if (!load_model_file(path, model->owner.model)) {
    const int reason = errno;
    delete model;
    // No error number: the file ended early, cut short while it was read.
    const std::string named = std::string("'").append(path).append("'");
    set_error(error, error_size,
              reason == 0 ? named + " is cut short" : "cannot read model " + named + ": " + std::strerror(reason));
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
