#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "model/kernels.h"
#include "model/model.h"
#include "train/thread_team.h"
#include "train/train_step.h"

// The training step shared out over a team of threads, with exactly the bits
// of train_sample_with on the same kernels, whatever the team's size:
//   - the forward layers and the w1 update split by rows (independent
//     outputs); each member's w1 update is taken with the next step's
//     forward pass of the same rows, so it needs no sync of its own;
//   - the w2 backward sweep split by rows too, as a wavefront: each member
//     owns a block of w2 rows and walks the first layer's units in column
//     blocks, taking a column block only after the member owning the earlier
//     rows finished it, so that every per-unit sum still adds its 980 terms
//     in increasing row order;
//   - the output layer, softmax and their gradients computed by every member
//     alike (a few microseconds), which saves a hand-over;
//   - after the sweep, a member waits only for the wavefront's last member
//     to pass the column blocks covering its own first-layer units.
// Memory: the team, one progress counter per member, and the w2 sums.
class ThreadedStep {
 public:
  ThreadedStep(const Kernels& kernels, int threads);

  // The number of threads that actually run (the system may refuse some).
  int threads() const { return team_.size(); }

  // One step; like train_sample_fused, it leaves its w1 update pending, to
  // be taken with the next step's first-layer forward pass or by flush().
  float train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
              float label_smoothing, float class_weight);

  // Applies the pending w1 update, if any: before anything else reads w1 or
  // b1 (validation, a checkpoint, the end of a pass).
  void flush(TacticalModel& model);

 private:
  struct Rows {
    int first = 0;
    int end = 0;
  };
  using Progress = WaitWord;  // column blocks of the w2 sweep a member has finished
  struct Sample {
    TacticalModel* model;
    const float* features;
    std::int32_t label;
    float learning_rate;
    float label_smoothing;
    float class_weight;
  };

  void step(const Sample& sample, int member);
  void sweep_second_layer(const Sample& sample, int member);
  Rows first_layer_rows(int member) const;
  Rows second_layer_rows(int member) const;

  const Kernels& kernels_;
  ThreadTeam team_;
  std::unique_ptr<Progress[]> progress_;
  std::unique_ptr<float[]> hidden2_sums_;
  float loss_ = 0.0f;
  PendingUpdate pending_;  // each member updates its own w1 rows from it
};
