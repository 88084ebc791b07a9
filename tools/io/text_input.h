#pragma once

// A text file read line by line, plain or gzip-compressed (told apart by its
// first bytes, so "data.csv.gz" and "data.csv" need no option), with the
// bound on a line's length of line_reader.h. "-" is standard input.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/line_reader.h"

class TextInput {
 public:
  TextInput() = default;
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;
  ~TextInput();

  // False with errno set when the file cannot be opened.
  bool open(const std::string& path);
  // As read_line() of line_reader.h; after read_error, error() says why.
  LineRead read_line(std::string& line, std::size_t limit = MAX_LINE_BYTES);
  const std::string& error() const { return error_; }

  bool compressed() const { return compressed_; }
  // Bytes of the file itself (compressed, for gzip) read so far, and its
  // size (0 when unknown, as for a pipe): the share of the work done.
  std::uint64_t consumed() const;
  std::uint64_t size() const { return size_; }

 private:
  bool fill();

  gzFile file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool at_end_ = false;
  bool compressed_ = false;
  std::uint64_t size_ = 0;
  std::string error_;
};
