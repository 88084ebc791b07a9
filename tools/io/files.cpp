/*
 * Reads whole files into memory in blocks and makes paths absolute.
 */
#include "io/files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file_handle.h"
#include "io/input_files.h"

bool read_whole_file(const std::string& path, std::string& bytes, std::size_t limit) {
  bytes.clear();
  bool not_regular = false;
  const FileHandle file = open_regular_file(path.c_str(), not_regular);
  // A file refused for its kind has no failed system call behind it, so errno gets a value here.
  if (not_regular) errno = EINVAL;
  if (!file) return false;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    // Checked before appending, so `bytes` never outgrows the limit: with a limit of 100000, a
    // first block of 65536 fits and a second of 34465 is refused. Zero means no limit.
    if (limit != 0 && bytes.size() + got > limit) {
      errno = EFBIG;
      return false;
    }
    bytes.append(buffer, got);
  }
  if (std::ferror(file.get())) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}
