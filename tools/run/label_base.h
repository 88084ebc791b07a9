#pragma once

// The number of the first class of a training-data file, kept beside it in
// "<file>.label-base" (the file format stores classes 1 to 7): one line,
// "0" for data imported with from-csv --label-base 0, whose classes read 0
// to 6. Without that file the classes read 1 to 7. from-csv writes it (and
// removes one left from before when the base is 1); eval, inspect, to-csv
// and predict show labels in that base unless --label-base says otherwise.
#include <cstdio>
#include <string>
#include <string_view>

std::string label_base_path(std::string_view data_path);

// The base recorded beside `data_path`: 1 when nothing is recorded. A file
// that holds anything but "0" or "1" (or is no regular file) is left aside
// with a note on standard error.
int recorded_label_base(std::string_view command, std::string_view data_path);

// Writes the record of `base` in its file's form; false when a write failed.
bool write_label_base(std::FILE* out, int base);
