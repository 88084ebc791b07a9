#pragma once

// A sweep's plan, DIR/plan.jsonl: one JSON object a line, one line a run.
//   {"id":"0003","config":1,"settings":{"learning_rate":"1e-05",...},
//    "seed":"2","fold":1,"folds":2,"dir":"runs/0003",
//    "args":["train","--input","/data/d.mvd","--output","model.bin",...]}
// `args` are the arguments of `morvane-tool`, to be run inside the run's
// folder `dir` (relative to DIR): the model, its run record and metrics are
// named relative to it, so that the files of a run are the same whichever
// folder the sweep lives in. A run's index in the file (from 0) is its array
// task number.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct PlannedRun {
  std::string id;
  std::uint64_t config = 0;                                   // runs of one configuration differ only in seed and fold
  std::vector<std::pair<std::string, std::string>> settings;  // option name (no dashes) and value, as planned
  std::optional<std::string> seed;
  std::optional<std::uint64_t> fold, folds;
  std::string dir;                // relative to the sweep's folder
  std::vector<std::string> args;  // after "morvane-tool"
};

struct Plan {
  std::string folder;  // the sweep's folder, as given
  std::vector<PlannedRun> runs;
};

// The plan's path inside a sweep's folder.
std::string plan_path(const std::string& folder);

// One line of the plan, without its line feed.
std::string plan_line(const PlannedRun& run);

// Reads and checks DIR/plan.jsonl. On failure gives nothing, with `error`
// naming the file (and the line, for a bad line) and what is wrong.
std::optional<Plan> read_plan(const std::string& folder, std::string& error);

// The value of `option` in a run's arguments (the last one given).
std::optional<std::string> run_argument(const PlannedRun& run, std::string_view option);

// The run's folder, its model file and its run record, as paths from here.
std::string run_folder(const Plan& plan, const PlannedRun& run);
std::string run_model_path(const Plan& plan, const PlannedRun& run);
std::string run_record_path(const Plan& plan, const PlannedRun& run);
