#include "io/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "io/failure.h"
#include "model/model_file.h"

FileHandle open_regular_file(const char* path, bool& not_regular) {
  not_regular = false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    not_regular = true;
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
}

bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset, PipeUse pipes) {
  dataset = open_dataset(path, pipes);
  switch (dataset.outcome) {
    case DatasetOpenOutcome::opened:
      return true;
    case DatasetOpenOutcome::cannot_open:
      report_failure(command, "cannot open training data '%s': %s", path, std::strerror(dataset.error_number));
      return false;
    case DatasetOpenOutcome::is_a_pipe:
      report_failure(command, "cannot open training data '%s': %s", path, PIPE_REASON);
      return false;
    case DatasetOpenOutcome::bad_header:
      report_failure(command, "'%s' is not a training-data file (bad or short 32-byte header)", path);
      return false;
  }
  return false;
}

bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner) {
  if (!model_create(owner.model)) {
    report_failure(command, "out of memory: the model needs %llu bytes of parameters",
                   static_cast<unsigned long long>(PARAMETER_COUNT * sizeof(float)));
    return false;
  }
  const ModelLoad load = load_model(path, owner.model);
  if (load.outcome == ModelLoadOutcome::loaded) return true;
  report_failure(command, "%s", model_load_problem(path, load).c_str());
  return false;
}
