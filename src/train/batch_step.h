#pragma once

// The mini-batch step on a kernel target and a team of threads: bit for bit
// train_batch_reference (batch_reference.h) whatever the target and the
// team's size, as every output's sum runs in the reference's order and the
// threads only ever share out whole outputs.
#include <memory>

#include "base/thread_team.h"
#include "model/kernels.h"
#include "model/model.h"
#include "train/batch_records.h"
#include "train/optimizer.h"

class BatchStep {
 public:
  // Scratch for batches of up to `max_batch` records (1 to MAX_BATCH), and
  // up to `threads` - 1 workers that stay until the object ends.
  BatchStep(const Kernels& kernels, int threads, int max_batch);
  ~BatchStep();
  BatchStep(const BatchStep&) = delete;
  BatchStep& operator=(const BatchStep&) = delete;

  static constexpr int MAX_BATCH = 4096;

  // False when the scratch could not be allocated; nothing may be trained then.
  bool ready() const;
  int threads() const { return team_.size(); }

  // One step on `batch` (1 to max_batch records): train_batch_reference.
  void train(TacticalModel& model, OptimizerState& state, const OptimizerSettings& settings, const BatchRecords& batch,
             float rate, float label_smoothing, float* losses);

  // What bounds a step: each member's seconds in the work of each of the
  // step's five phases and in the wait for the whole team after it, summed
  // over the steps trained while `times` (one entry a member) is set.
  static constexpr int PHASES = 5;
  struct PhaseTimes {
    double work[PHASES] = {};
    double wait[PHASES] = {};
  };
  void time_phases(PhaseTimes* times) { phase_times_ = times; }

  struct Scratch;

 private:
  const Kernels& kernels_;
  ThreadTeam team_;
  std::unique_ptr<Scratch> scratch_;
  PhaseTimes* phase_times_ = nullptr;
};
