#pragma once

// What several subcommands share: error lines, checks of the output path,
// output written through a temporary file, and opening the core's files with
// a message that says why they could not be used.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/file_handle.h"
#include "data/dataset.h"
#include "model/model.h"

// Prints "morvane-tool COMMAND: MESSAGE" on standard error; returns EXIT_FAILURE_RUNTIME.
[[gnu::format(printf, 2, 3)]] int report_failure(std::string_view command, const char* format, ...);

// Refuses, before anything is read or written, an output path that is not
// to be replaced (a folder, a device, a pipe or a socket) and one that, or
// any of the `sidecars` written or removed beside it (such as
// "<path>.names"), is the same file as one of the inputs ("-" is standard
// input): prints the usage error and gives EXIT_USAGE. (The temporary file
// is created anew under a name of its own, so it is never an input.)
// Standard output (an empty path) and inputs that cannot be found pass;
// their opens report them.
std::optional<int> check_output_path(std::string_view command, std::string_view out,
                                     std::initializer_list<std::string_view> inputs,
                                     std::initializer_list<std::string> sidecars = {});

// An output file written through a temporary file of its own beside it
// ("<path>.XXXXXX.tmp"), synced and renamed over `path` only once it was
// written whole (see base/atomic_file.h); without commit() the temporary file
// is removed, so a failed run leaves nothing at the output path. With an
// empty path it writes to standard output instead. Every failure is reported
// with the system's reason, naming the output path.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Creates the temporary file; prints the reason on failure.
  bool open(std::string_view command, std::string_view path);
  std::FILE* get() const { return stream_; }
  // Reports a write that just failed, with its reason; gives EXIT_FAILURE_RUNTIME.
  int write_failed() const;
  // Syncs and renames (or flushes standard output); prints the reason on failure.
  bool commit();

 private:
  std::string command_;
  std::string path_;
  AtomicFile file_;
  std::FILE* stream_ = nullptr;
};

// Flushes standard output; on failure prints why and gives false.
bool finish_standard_output(std::string_view command);

// Opens `path` for reading without ever waiting on a pipe, and only when it
// is a regular file: null with errno set when it cannot be opened, and null
// with `not_regular` set for a pipe, a device, a folder or a socket.
FileHandle open_regular_file(const char* path, bool& not_regular);

// Opens a training-data file through the core's reader, or prints why not.
bool open_dataset_reporting(std::string_view command, const char* path, OpenedDataset& dataset);

// Creates a model and adopts the model file at `path` through the core's
// loader, or prints why the file is not usable.
bool load_model_reporting(std::string_view command, const char* path, ModelOwner& owner);

// The side of the trainer's split a record lies on, for messages and CSV.
inline const char* split_side(std::uint64_t index, std::uint64_t interval) {
  return is_validation_record(index, interval) ? "validation" : "training";
}

// The whole records of a training-data file, at most `limit` (0 = no limit):
// the total of a progress line. 0 when the size is not known.
std::uint64_t record_count(const char* path, std::uint64_t limit);

// Formats a float in the shortest form that reads back the same bits (a NaN
// with its sign and payload).
std::string format_float(float value);
