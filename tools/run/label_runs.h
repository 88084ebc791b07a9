#pragma once

// Whether the labels of a file come in long runs (sorted or grouped by
// class), which per-sample training in file order cannot learn from: it
// ends with a model that favours the classes it saw last. The measure is the
// number of label changes between neighbouring records, set against the
// number a random order of the same records gives on average.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sizes.h"

struct LabelRuns {
  std::uint64_t records = 0;
  std::uint64_t changes = 0;  // neighbours (in the order added) whose labels differ
  std::uint64_t class_records[CLASS_COUNT] = {};
  std::int32_t last = 0;
};

// Adds the next record's label (1 to CLASS_COUNT).
inline void add_label(LabelRuns& runs, std::int32_t label) {
  if (runs.records > 0 && label != runs.last) ++runs.changes;
  runs.last = label;
  ++runs.records;
  ++runs.class_records[label - 1];
}

// The mean number of changes over every order of the same records:
// (n - 1) - sum over the classes of c (c - 1) / n.
double random_order_changes(const LabelRuns& runs);

// Fewer than half the changes of a random order, where a random order gives
// at least 20 (with fewer, a short file could fall below by chance).
bool labels_in_long_runs(const LabelRuns& runs);

// The warning's line, without the command's prefix: the figures and the two
// ways to train on a shuffled order.
std::string long_runs_warning(std::string_view data_path, const LabelRuns& runs);
