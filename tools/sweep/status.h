#pragma once

// Where a run of a sweep stands, read from the files in its folder: its run
// record (written by `morvane-tool train`) and its lock (held by the runner
// while the run trains). A run is finished only when its record says
// "completed" or "early_stop"; nothing else ever makes it so.
#include <optional>
#include <string>
#include <vector>

#include "formats/json_read.h"
#include "sweep/plan_file.h"

enum class RunState {
  missing,   // no run record and no log: never started
  running,   // a runner holds its lock
  stopped,   // started, not running now, not finished: interrupted or killed; a runner continues it
  failed,    // the record says "failed", or train stopped before writing one
  finished,  // "completed" or "early_stop"
  pruned,    // stopped at a rung by the sweep's successive halving: done, as a finished run
};

const char* run_state_name(RunState state);

// One validated epoch of a run record.
struct RecordedEpoch {
  std::uint64_t epoch = 0;
  std::optional<double> validation_loss, accuracy;
};

struct RunStatus {
  RunState state = RunState::missing;
  std::string status;  // the record's "status", when there is a record
  std::string reason;  // the record's "reason", or why the record is not usable
  std::vector<RecordedEpoch> epochs;
};

// The last line of the run's console log (train.log in its folder) that says
// something, or an empty string: why train stopped, when it failed.
std::string last_log_line(const Plan& plan, const PlannedRun& run);

// The lock file of a run, held (flock) by whoever trains it.
std::string run_lock_path(const Plan& plan, const PlannedRun& run);

// True when another process holds the run's lock now.
bool run_lock_held(const Plan& plan, const PlannedRun& run);

// Reads the run's record and lock.
RunStatus read_run_status(const Plan& plan, const PlannedRun& run);

// The record's status alone: true for "completed" and "early_stop".
bool run_finished(const Plan& plan, const PlannedRun& run);
