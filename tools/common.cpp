#include "common.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include "args.h"
#include "model/model_file.h"

int report_failure(std::string_view command, const char* format, ...) {
  std::fprintf(stderr, "morvane-tool %.*s: ", static_cast<int>(command.size()), command.data());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return EXIT_FAILURE_RUNTIME;
}

Output::~Output() {
  if (file_) {
    file_.reset();
    std::remove(temporary_.c_str());
  }
}

bool Output::open(std::string_view command, std::string_view path) {
  command_ = command;
  if (path.empty()) {
    stream_ = stdout;
    return true;
  }
  path_ = path;
  temporary_ = path_ + ".tmp";
  file_.reset(std::fopen(temporary_.c_str(), "wb"));
  if (!file_) {
    report_failure(command_, "cannot create '%s': %s", temporary_.c_str(), std::strerror(errno));
    return false;
  }
  stream_ = file_.get();
  return true;
}

bool Output::commit() {
  if (!file_) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      report_failure(command_, "cannot write to standard output");
      return false;
    }
    return true;
  }
  const bool written = std::ferror(file_.get()) == 0;
  const bool closed = std::fclose(file_.release()) == 0;
  if (!written || !closed) {
    report_failure(command_, "cannot write '%s'", temporary_.c_str());
    std::remove(temporary_.c_str());
    return false;
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    report_failure(command_, "cannot rename '%s' to '%s': %s", temporary_.c_str(), path_.c_str(), std::strerror(errno));
    std::remove(temporary_.c_str());
    return false;
  }
  return true;
}

bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset) {
  dataset = open_dataset(path);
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
  {
    // Read the header only to say why a file would not be adopted.
    FileHandle file(std::fopen(path, "rb"));
    if (!file) {
      report_failure(command, "cannot open model '%s': %s", path, std::strerror(errno));
      return false;
    }
    ModelFileHeader header;
    if (std::fread(&header, sizeof header, 1, file.get()) != 1 || header.magic != MODEL_FILE_MAGIC) {
      report_failure(command, "'%s' is not a model file", path);
      return false;
    }
    if (!is_valid_model_file_header(header)) {
      report_failure(command,
                     "'%s' is a model file of another version or shape (version %u, %u-%u-%u-%u, %u parameters)", path,
                     header.version, header.input_size, header.hidden1_size, header.hidden2_size, header.class_count,
                     header.parameter_count);
      return false;
    }
  }
  if (!model_create(owner.model)) {
    report_failure(command, "out of memory: the model needs %llu bytes of parameters",
                   static_cast<unsigned long long>(PARAMETER_COUNT * sizeof(float)));
    return false;
  }
  // The loader allocates nothing: with a good header it fails only on a file
  // that is too short or that could not be read.
  if (!load_model_file(path, owner.model)) {
    const int error = errno;
    std::error_code unknown;
    const auto size = std::filesystem::file_size(path, unknown);
    if (!unknown && size < MODEL_FILE_BYTES) {
      report_failure(command, "'%s' is cut short: %llu bytes, a model file holds %llu", path,
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(MODEL_FILE_BYTES));
    } else {
      report_failure(command, "cannot read model '%s': %s", path, std::strerror(error));
    }
    return false;
  }
  return true;
}

std::string format_float(float value) {
  if (std::isnan(value)) {
    // A NaN keeps its sign and payload: "nan" is the quiet NaN 0x7fc00000.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    std::string text = (bits >> 31) != 0 ? "-nan" : "nan";
    const std::uint32_t payload = bits & 0x7FFFFFu;
    if (payload != 0x400000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "(0x%x)", payload);
      text += hex;
    }
    return text;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}
