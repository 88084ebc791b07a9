#pragma once

#include <cstdio>
#include <memory>

// A stdio stream that closes itself on every path out of its owner's scope.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;
