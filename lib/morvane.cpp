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

#include "model/forward.h"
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
  if (!load_model_file(path, model->owner.model)) {
    const int reason = errno;
    delete model;
    set_error(error, error_size, "cannot read model '" + std::string(path) + "': " + std::strerror(reason));
    return nullptr;
  }
  return model;
}

extern "C" void morvane_free(morvane_model* model) { delete model; }

extern "C" int morvane_predict(const morvane_model* model, const float* features, std::size_t count, float* scores,
                               float* probabilities, std::int32_t* classes) {
  if (model == nullptr || (features == nullptr && count > 0)) return -1;
  if (count == 0) return 0;
  ForwardBatch batch;
  if (!forward_batch_create(batch, static_cast<int>(std::min<std::size_t>(count, FORWARD_BATCH)))) return -2;
  for (std::size_t first = 0; first < count; first += static_cast<std::size_t>(batch.capacity)) {
    const int size = static_cast<int>(std::min<std::size_t>(count - first, static_cast<std::size_t>(batch.capacity)));
    for (int n = 0; n < size; ++n) set_batch_features(batch, n, features + (first + n) * INPUT_SIZE);
    model_forward_batch(model->owner.model, batch, size);
    for (int n = 0; n < size; ++n) {
      const std::size_t record = first + static_cast<std::size_t>(n);
      float record_scores[CLASS_COUNT];
      float record_probabilities[CLASS_COUNT];
      batch_scores(batch, n, record_scores);
      if (scores != nullptr) std::copy_n(record_scores, CLASS_COUNT, scores + record * CLASS_COUNT);
      if (probabilities != nullptr) {
        softmax_probabilities(record_scores, record_probabilities);
        std::copy_n(record_probabilities, CLASS_COUNT, probabilities + record * CLASS_COUNT);
      }
      if (classes != nullptr) classes[record] = predict_class(record_scores);
    }
  }
  return 0;
}
