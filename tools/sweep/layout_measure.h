#pragma once

// A short measurement of a sweep's layouts: the runs of each layout train at
// once, as the runner would start them, each a bounded prefix of the data
// with the step of the run measured (its batch size and optimizer: what sets
// the cost of a step), in a temporary folder removed afterwards. The figure of
// a run is the trained records over the seconds of its epochs, as its metrics
// file gives them: the start of each train process (the census, the
// bootstrap) is left out. A layout's rate is the sum over its runs.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sweep/layout.h"
#include "sweep/plan_file.h"

// The arguments of morvane-tool that train `run`'s step as the run does,
// without its output, validation, schedule or stopping rules: "train
// --input D" and the options that shape a step.
std::vector<std::string> step_arguments(const PlannedRun& run);

// Measures each layout for about `seconds` (a first short run with the most
// threads sizes the prefix of each). Nothing, with `error`, when a train
// process fails or a file cannot be made.
std::optional<std::vector<MeasuredLayout>> measure_layouts(const PlannedRun& run, std::span<const Layout> layouts,
                                                           double seconds, std::string& error);

struct LayoutChoice {
  Layout layout;
  std::optional<double> rate;  // the chosen layout's, when measured
  std::string text;            // "1 run at a time, 6 threads each (measured ...)"
};

// The layout for `runs` runs on `cpus` CPUs, measured on `first` (the first
// run left) for about `seconds`: the candidates of candidate_layouts, the one
// that trains the runs soonest chosen. With one candidate nothing is measured
// unless `need_rate`. `given`, when set, holds the rates instead of a
// measurement (parse_measured_layouts' text). A measurement that fails gives
// as many one-thread runs as CPUs, and says why.
LayoutChoice choose_measured_layout(const PlannedRun& first, std::uint64_t cpus, std::uint64_t runs, double seconds,
                                    bool need_rate, const char* given);
