#pragma once

// Whole files and the names of files, for every command and reader of the
// tool: one way to read a file at once and one way to make a name absolute.
#include <cstddef>
#include <string>

// Reads the whole of the file at `path` into `bytes` (replacing what it
// held). Only a regular file is read: a pipe standing there is never waited
// on. False with errno set when it cannot be opened or read (EINVAL: not a
// regular file), or, with a `limit`, when it holds more than `limit` bytes
// (EFBIG).
bool read_whole_file(const std::string& path, std::string& bytes, std::size_t limit = 0);

// `path` made absolute against the working folder and lexically normal; the
// path as given when the working folder cannot be had.
std::string absolute_path(const std::string& path);
