#include "model/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "data/atomic_file.h"
#include "data/file_handle.h"

ModelFileHeader make_model_file_header() {
  return ModelFileHeader{MODEL_FILE_MAGIC, MODEL_FILE_VERSION, INPUT_SIZE,     HIDDEN1_SIZE,
                         HIDDEN2_SIZE,     CLASS_COUNT,        PARAMETER_COUNT};
}

bool is_valid_model_file_header(const ModelFileHeader& header) {
  const ModelFileHeader expected = make_model_file_header();
  return std::memcmp(&header, &expected, sizeof header) == 0;
}

std::string temporary_path_for(const char* output_path) { return std::string(output_path) + ".tmp"; }

namespace {

// True when nothing but a regular file stands at `path` (or nothing at all).
// A checkpoint never replaces a directory, a device such as /dev/null, a pipe
// or a socket, and the loader never opens one (a pipe would wait for ever).
bool only_regular_file_at(const char* path) {
  struct stat status;
  return ::stat(path, &status) != 0 || S_ISREG(status.st_mode);
}

}  // namespace

int save_checkpoint(const char* output_path, const TacticalModel& model) {
  AtomicFile file;
  switch (file.open(output_path)) {
    case AtomicOpenOutcome::opened:
      break;
    case AtomicOpenOutcome::not_replaceable:
      return 0;
    case AtomicOpenOutcome::cannot_create:
      std::fprintf(stderr, "Unable to create '%s': %s\n", file.temporary_path().c_str(),
                   std::strerror(file.error_number()));
      return 0;
  }
  const ModelFileHeader header = make_model_file_header();
  if (std::fwrite(&header, sizeof header, 1, file.stream()) != 1) return 0;
  if (std::fwrite(model.params, sizeof(float), PARAMETER_COUNT, file.stream()) != PARAMETER_COUNT) return 0;
  return file.commit() ? 1 : 0;
}

int checkpoint_path_usable(const char* output_path) {
  struct stat status;
  if (!is_replaceable_path(output_path) && ::lstat(output_path, &status) == 0 && !S_ISDIR(status.st_mode)) return 0;
  const std::string temporary = temporary_path_for(output_path);
  if (const int error = temporary_path_error(temporary.c_str()); error != 0) {
    std::fprintf(stderr, "Unable to create '%s': %s\n", temporary.c_str(), std::strerror(error));
    return 0;
  }
  return 1;
}

int load_model_file(const char* path, TacticalModel& model) {
  if (!only_regular_file_at(path)) return 0;
  FileHandle file(std::fopen(path, "rb"));
  if (!file) return 0;
  ModelFileHeader header;
  if (std::fread(&header, sizeof header, 1, file.get()) != 1 || !is_valid_model_file_header(header)) return 0;

  // Read into a block of our own so that a short file leaves the model as it was.
  std::unique_ptr<float[]> block(new (std::nothrow) float[PARAMETER_COUNT]);
  if (!block) return 0;
  if (std::fread(block.get(), sizeof(float), PARAMETER_COUNT, file.get()) != PARAMETER_COUNT) return 0;
  std::memcpy(model.params, block.get(), PARAMETER_COUNT * sizeof(float));
  return 1;
}
