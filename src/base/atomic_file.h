#pragma once

// Replacing a file in one step. The new contents go to a temporary file
// beside the path, always created anew (never written through a link or a
// hard link standing at its name); they are flushed and synced to disk, the
// temporary file is renamed over the path, and the folder is synced.
// Whatever fails, the temporary file is removed and the path keeps what it
// held.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/file_handle.h"

// The temporary file a replacement of `path` is written through: "<path>.tmp".
std::string temporary_path_for(std::string_view path);

// True when a replacement may stand at `path`: nothing is there, a regular
// file, or a symbolic link (the rename replaces the link itself, never what
// it names). A folder, a device, a pipe or a socket is never replaced.
bool is_replaceable_path(const char* path);

// The error that opening the temporary file at `temporary` would meet for
// what stands there now, found without creating or changing anything: 0 when
// nothing or a regular file is there, ELOOP for a symbolic link, EISDIR for a
// folder, EEXIST for a device, a pipe or a socket.
int temporary_path_error(const char* temporary);

enum class AtomicOpenOutcome { opened, not_replaceable, cannot_create };

// How the temporary file beside the path is named.
enum class TemporaryName {
  // "<path>.tmp", for a writer that keeps others out by its own lock: a
  // regular file left there is removed first (what a hard link there names
  // keeps its bytes); a link, a folder or a special file there fails the
  // open with ELOOP, EISDIR or EEXIST.
  fixed,
  // "<path>.XXXXXX.tmp" with a fresh random part: writers of one path at
  // the same time never share a temporary file.
  unique,
};

// One replacement under way: the temporary file is removed when the object
// goes without a successful commit().
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Checks the path and creates the temporary file, exclusively, for
  // writing. On cannot_create, error_number() tells why.
  AtomicOpenOutcome open(const std::string& path, TemporaryName naming = TemporaryName::fixed);
  std::FILE* stream() const { return file_.get(); }
  // Flushes, syncs and closes the temporary file and renames it over the
  // path. False with error_number() when any of it failed; the temporary
  // file is then gone.
  bool commit();

  const std::string& temporary_path() const { return temporary_; }
  int error_number() const { return error_number_; }
  // After a failed commit(): true when the data was written whole and only
  // the rename failed.
  bool rename_failed() const { return rename_failed_; }

 private:
  std::string path_;
  std::string temporary_;
  FileHandle file_;
  int error_number_ = 0;
  bool rename_failed_ = false;
};

// Replaces the file at `path` with `size` bytes from `data` through an
// AtomicFile ("<path>.tmp"); false with errno set when any of it failed
// (the path then keeps what it held).
bool replace_file(const std::string& path, const void* data, std::size_t size);
