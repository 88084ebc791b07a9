#pragma once

// What a sweep's runs are trained on and judged by, so that two sweeps can be
// ranked together only when their figures mean the same: the training data
// and the validation data (each by its size and SHA-256, as the run records
// name them), and the monitored figure (the halving rule's, else the runs'
// --monitor).
#include <optional>
#include <string>

#include "run/record.h"
#include "sweep/halving.h"
#include "sweep/plan_file.h"

struct SweepData {
  FileIdentity input;
  std::optional<FileIdentity> validation;  // --validation-data; none: the input's own validation records
  std::string monitor;                     // "validation loss" or "accuracy"
};

// Reads the data from the first run record that names it, else hashes the
// files the plan names. Nothing when neither can be read, with `error`.
std::optional<SweepData> sweep_data(const Plan& plan, const std::optional<HalvingRule>& halving, std::string& error);

// Why two sweeps cannot be ranked together ("trained on different data: ..."),
// or nothing when they can: the same bytes of data (the path may differ) and
// the same monitored figure.
std::optional<std::string> sweeps_differ(const SweepData& a, const SweepData& b);
