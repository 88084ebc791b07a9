#pragma once

#include <sys/stat.h>

// Two names are one file when they share a device and an inode number.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` names the file that `file` describes (followed through links).
inline bool path_names_file(const char* path, const struct stat& file) {
  struct stat named;
  return ::stat(path, &named) == 0 && same_file(named, file);
}
