/*
 * Turns the counts gathered by add_label into a verdict and a warning text; both rest on the same
 * expected number of changes.
 */
#include "run/label_runs.h"

#include <cstdio>

// Below two records there are no neighbours, and n = 0 would divide by zero. Two classes of two
// records give same = 4 and n = 4, so 3 - 1 = 2 changes.
double random_order_changes(const LabelRuns& runs) {
  if (runs.records < 2) return 0.0;
  const double n = static_cast<double>(runs.records);
  double same = 0.0;  // pairs of records of one class, over n
  for (std::uint64_t count : runs.class_records) {
    const double c = static_cast<double>(count);
    same += c * (c - 1.0);
  }
  return (n - 1.0) - same / n;
}

// The comparison is strict: with 20 expected, 9 changes count as long runs and 10 do not.
bool labels_in_long_runs(const LabelRuns& runs) {
  const double expected = random_order_changes(runs);
  return expected >= 20.0 && static_cast<double>(runs.changes) < expected / 2.0;
}

std::string long_runs_warning(std::string_view data_path, const LabelRuns& runs) {
  char figures[128];
  std::snprintf(figures, sizeof figures, "%llu changes between neighbouring records, about %.0f in a random order",
                static_cast<unsigned long long>(runs.changes), random_order_changes(runs));
  const std::string path(data_path);
  return "the labels of '" + path + "' come in long runs (" + figures +
         "): training in this order favours the classes seen last; use morvane-tool train --shuffle SEED, or "
         "morvane-tool shuffle --in " +
         path + " --out SHUFFLED --seed N";
}
