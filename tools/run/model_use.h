#pragma once

// What using a model right needs from the run record `morvane-tool train`
// keeps beside it ("<model>.json"): the column names of the data it was
// trained on, to check new data against (or to take its columns by name),
// and the number its classes were counted from.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ModelUse {
  std::string record_path;
  std::optional<std::vector<std::string>> names;  // the features' names, in the model's order
  std::optional<int> label_base;
};

// The run record beside `model_path`; nothing when there is none, or (after
// a note on standard error) when it cannot be read as one.
std::optional<ModelUse> read_model_use(std::string_view command, const std::string& model_path);

// The data's column for each of the model's features. Without `reorder`,
// data whose names differ from the model's is refused at the first column
// that differs; with it, each feature is taken from the column of its name.
// Prints the refusal and gives EXIT_USAGE; otherwise `columns` is empty when
// the data is read as stored, else the column (from 0) of each feature.
//
// For several models used as one (`uses` and `model_paths` in the order
// given), each is checked so; a record is read one way for all of them, so
// models whose columns would be taken in different orders are refused.
std::optional<int> match_columns(std::string_view command, std::span<const std::optional<ModelUse>> uses,
                                 std::span<const char* const> model_paths, const std::string& data_path, bool reorder,
                                 std::vector<int>& columns);
