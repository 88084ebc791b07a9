#pragma once

// A sweep halved at rungs as Slurm job arrays in which no task ever waits for
// another. A task trains its run to its next rung (or to its end) and exits.
// Whichever task ends its part then takes the decisions the rule allows now
// (under DIR/rungs.lock, as a runner does: the last run of a rung to arrive
// decides it) and submits, as a new array of DIR/sweep.sbatch, every run those
// decisions let go on that no array was submitted for. DIR/slurm/submitted.jsonl
// records each run's part and its job, one line each, rewritten whole under
// DIR/slurm/submit.lock:
//   {"run":3,"to":2,"job":"118"}      ("to": the epoch to stop after; null: the run's end)
// So a rung is decided once, its runs are submitted once, and a task stopped
// and requeued at any instant trains its part again from its saved state and
// then does what it had not done. A task that finds its run pruned, finished
// or already at its rung only decides and submits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sweep/halving.h"
#include "sweep/plan_file.h"

// A run's next part: its index in the plan, and the epoch it trains to.
struct RunPart {
  std::size_t run = 0;
  std::optional<std::int32_t> to;  // none: to its end
  bool operator==(const RunPart&) const = default;
};

// What a run of a halved sweep trains to next: false when it is pruned,
// finished or at its rung; else true with `stop_after`, the epoch to stop
// after (none for its end).
bool run_has_work(const Plan& plan, const HalvingRule& rule, const std::vector<RungDecision>& decisions,
                  const PlannedRun& run, std::optional<std::int32_t>& stop_after);

// Every run's next part, in the plan's order.
std::vector<RunPart> parts_to_train(const Plan& plan, const HalvingRule& rule,
                                    const std::vector<RungDecision>& decisions);

// The value of sbatch's --array for `parts`: "0,3,5", then "%M" when at most
// M tasks may run at once.
std::string array_value(const std::vector<RunPart>& parts, std::uint64_t max_parallel);

// Adds `parts`, held by `job`, to DIR/slurm/submitted.jsonl; false with `error`.
bool record_parts(const std::string& folder, const std::vector<RunPart>& parts, const std::string& job,
                  std::string& error);

struct Submission {
  std::string job;  // empty: nothing was left to submit
  std::vector<RunPart> parts;
};

// Reads the decisions afresh and submits, with `sbatch`, the parts to train
// that DIR/slurm/submitted.jsonl does not hold, as one array of
// DIR/sweep.sbatch (its --array's %M kept), and records them. Nothing with
// `error` when the files cannot be read or sbatch fails (nothing is recorded
// then: the next task to end, or a requeued one, submits them).
std::optional<Submission> submit_parts(const Plan& plan, const HalvingRule& rule, const std::string& sbatch,
                                       std::string& error);
