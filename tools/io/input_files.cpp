/*
 * Opens the files a command reads and turns failures into one-line reasons. The plain opener
 * checks a file's kind on the open descriptor. The CSV guess uses that opener to look at a file
 * whose header was refused, and its answer adds a conversion hint to the message. The two
 * reporting functions wrap the dataset and model loaders, print the reason through
 * report_failure() and give false.
 */
#include "io/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "io/failure.h"
#include "model/model_file.h"

FileHandle open_regular_file(const char* path, bool& not_regular) {
  not_regular = false;
  // O_NONBLOCK makes the open of a pipe without a writer return at once instead of waiting; it is
  // taken off again once the file proves regular.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  // The descriptor is checked rather than the path, so the file examined is the one later read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    not_regular = true;
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(::fdopen(fd, "rb"));
  // fdopen() takes over the descriptor only when it succeeds; otherwise it must be closed here.
  if (!file) ::close(fd);
  return file;
}

namespace {

// A file named as CSV, or whose first line is text with a field separator.
bool looks_like_csv(const char* path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The .gz names have to be recognised here, since compressed bytes would not pass the text test
  // below.
  for (const char* ending : {".csv", ".tsv", ".csv.gz", ".tsv.gz"}) {
    if (name.ends_with(ending)) return true;
  }
  bool not_regular = false;
  const FileHandle file = open_regular_file(path, not_regular);
  if (!file) return false;
  char start[256];
  const std::size_t got = std::fread(start, 1, sizeof start, file.get());
  bool separated = false;
  // Only the first line counts, and at most 256 bytes of it: "a;b" passes, a single column without
  // a separator does not, and a control byte other than tab or carriage return marks the file as
  // binary.
  for (std::size_t n = 0; n < got && start[n] != '\n'; ++n) {
    const unsigned char c = static_cast<unsigned char>(start[n]);
    if (c < 0x20 && c != '\t' && c != '\r') return false;
    separated = separated || c == ',' || c == ';' || c == '\t';
  }
  return separated;
}

}  // namespace

std::string dataset_problem(const char* path, DatasetOpenOutcome outcome, int error_number) {
  switch (outcome) {
    case DatasetOpenOutcome::opened:
      break;
    case DatasetOpenOutcome::cannot_open:
      return std::string("cannot open training data '") + path + "': " + std::strerror(error_number);
    case DatasetOpenOutcome::is_a_pipe:
      return std::string("cannot open training data '") + path + "': " + PIPE_REASON;
    case DatasetOpenOutcome::bad_header: {
      std::string problem = std::string("'") + path + "' is not a training-data file (bad or short 32-byte header)";
      if (looks_like_csv(path)) {
        // Extensions are stripped until none is left, so "data.csv.gz" becomes "data.csv", then
        // "data", and the hint suggests "data.mvd".
        std::filesystem::path made(path);
        while (made.has_extension()) made.replace_extension();
        problem += "; it looks like CSV: 'morvane-tool from-csv --in " + std::string(path) + " --out " + made.string() +
                   ".mvd' makes one of it";
      }
      return problem;
    }
  }
  return "";
}

bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset, PipeUse pipes) {
  dataset = open_dataset(path, pipes);
  if (dataset.outcome == DatasetOpenOutcome::opened) return true;
  // The text goes through "%s" because it contains the path, where a percent sign would otherwise
  // be read as a format.
  report_failure(command, "%s", dataset_problem(path, dataset.outcome, dataset.error_number).c_str());
  return false;
}

bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner) {
  // The parameters are allocated first because load_model() fills an existing model.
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
