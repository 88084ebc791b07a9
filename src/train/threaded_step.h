#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "model/kernels.h"
#include "model/model.h"
#include "train/thread_team.h"

// The training step shared out over a team of threads, with exactly the bits
// of train_sample_with on the same kernels, whatever the team's size:
//   - the forward layers and the w1 update split by rows (independent outputs);
//   - the w2 backward sweep split by rows too, as a wavefront: each member
//     owns a block of w2 rows and walks the first layer's units in column
//     blocks, taking a column block only after the member owning the earlier
//     rows finished it, so that every per-unit sum still adds its 980 terms
//     in increasing row order;
//   - the output layer, softmax and their gradients computed by every member
//     alike (a few microseconds), which saves a hand-over.
// Memory: the team, one progress counter per member, and the w2 sums.
class ThreadedStep {
 public:
  ThreadedStep(const Kernels& kernels, int threads);

  // The number of threads that actually run (the system may refuse some).
  int threads() const { return team_.size(); }

  float train(TacticalModel& model, const float* features, std::int32_t label, float learning_rate,
              float label_smoothing, float class_weight);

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
};
