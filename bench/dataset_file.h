#pragma once

#include <cstddef>
#include <string>

// Writes a training-data file of `count` records; the first `valid` carry the
// learnable samples, the rest label 0, which every pass reads and skips (so
// a large file costs its reading, not its training).
void write_dataset_file(const std::string& path, std::size_t count, std::size_t valid);
