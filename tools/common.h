#pragma once

// What several subcommands share: error lines, output written through a
// temporary file, opening the core's files with a message that says why
// they could not be used, and the softmax of the training step.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "data/dataset.h"
#include "data/file_handle.h"
#include "model/model.h"

// Prints "morvane-tool COMMAND: MESSAGE" on standard error; returns EXIT_FAILURE_RUNTIME.
[[gnu::format(printf, 2, 3)]] int report_failure(std::string_view command, const char* format, ...);

// An output file written through "<path>.tmp" and renamed over `path` only
// once it was written and closed whole; without commit() the temporary file
// is removed, so a failed run leaves nothing at the output path. With an
// empty path it writes to standard output instead.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Creates the temporary file; prints the reason on failure.
  bool open(std::string_view command, std::string_view path);
  std::FILE* get() const { return stream_; }
  // Closes and renames (or flushes standard output); prints the reason on failure.
  bool commit();

 private:
  std::string command_;
  std::string path_;
  std::string temporary_;
  FileHandle file_;
  std::FILE* stream_ = nullptr;
};

// Opens a training-data file through the core's reader, or prints why not.
bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset);

// Creates a model and adopts the model file at `path` through the core's
// loader, or prints why the file is not usable.
bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner);

// The side of the trainer's split a record lies on, for messages and CSV.
inline const char* split_side(std::uint64_t index, std::uint64_t interval) {
  return is_validation_record(index, interval) ? "validation" : "training";
}

// Formats a float with enough digits to read back the same bits.
std::string format_float(float value);
