#pragma once

// The column names of a training-data file, kept beside it in
// "<file>.names" (the training-data file itself has no room for them): one
// name a line, the 302 features in order and then the label. from-csv writes
// it from the CSV header; to-csv, inspect and predict read it.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ColumnNames {
  std::vector<std::string> features;  // INPUT_SIZE names
  std::string label;
};

std::string column_names_path(std::string_view data_path);

// f1 to f302 and "label": the names of a file without its own.
ColumnNames default_column_names();

// The names beside `data_path`; nothing when there is no such file. A file
// that does not hold 303 names is left aside with a note on standard error.
std::optional<ColumnNames> read_column_names(std::string_view command, std::string_view data_path);

// Writes the names in the file's form; false when a write failed.
bool write_column_names(std::FILE* out, const ColumnNames& names);

// A CSV field: as it is, or in double quotes (quotes doubled) when it holds
// the delimiter, a quote, a carriage return, a new line or a space at either
// end.
std::string csv_field(std::string_view text, char delimiter);
