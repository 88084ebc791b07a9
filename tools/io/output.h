#pragma once

// Where a subcommand writes: the check of the output path before anything is
// read, and the output file written through a temporary file.
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"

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
